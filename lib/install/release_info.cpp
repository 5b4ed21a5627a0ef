/*
 * Parses two small text formats and orders version strings. parse_release and parse_unit_local
 * both walk their text through for_each_line, which trims and numbers the lines, and both skip
 * blank lines and comments; the first ignores what it does not know, while the second fails on a
 * bad line and names it. compare_versions splits each version into epoch, upstream and revision
 * and compares them in that order, the last two with compare_parts.
 */
#include "release_info.h"

#include <cctype>
#include <cerrno>

#include "paths.h"
#include "support/error.h"

namespace t42::install {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
    text.remove_suffix(1);
  }
  return text;
}

std::string unquoted(std::string_view value) {
  // Single quotes keep everything between them literal. The size check stops a lone quote from
  // counting as both the opening and the closing one.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string out;
    const std::string_view inside = value.substr(1, value.size() - 2);
    for (std::size_t i = 0; i < inside.size(); ++i) {
      // A backslash is dropped and the character after it taken as it is, so \" gives a quote. One
      // that ends the text has nothing to escape and stays.
      if (inside[i] == '\\' && i + 1 < inside.size()) ++i;
      out += inside[i];
    }
    return out;
  }
  return std::string(value);
}

template <typename EachLine>
void for_each_line(std::string_view text, EachLine &&each) {
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Counted before the callback decides to skip a line, so blank lines and comments count and
    // the number matches what an editor shows, starting at 1.
    ++number;
    each(trimmed(text.substr(0, end)), number);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// dpkg's order of the characters of a version's non-digit parts.
int order(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (std::isdigit(byte) != 0) return 0;
  if (std::isalpha(byte) != 0) return byte;
  // Below the 0 that digits and the end of a part get, so "1.0~rc1" sorts before "1.0".
  if (c == '~') return -1;
  // Adding 256 puts punctuation after every letter.
  if (c != '\0') return byte + 256;
  return 0;
}

bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// dpkg's verrevcmp, over views that end in '\0' beyond their size.
int compare_parts(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  const auto at = [](std::string_view s, std::size_t k) { return k < s.size() ? s[k] : '\0'; };
  while (i < a.size() || j < b.size()) {
    int first_difference = 0;
    // Runs while either side has a non-digit. The side that is at a digit or past its end counts
    // as 0, which differs from the order of a letter, '~' or punctuation, so the parts are told
    // apart here.
    while ((i < a.size() && !is_digit(a[i])) || (j < b.size() && !is_digit(b[j]))) {
      const int ac = order(at(a, i));
      const int bc = order(at(b, j));
      if (ac != bc) return ac - bc;
      ++i;
      ++j;
    }
    while (at(a, i) == '0') ++i;
    while (at(b, j) == '0') ++j;
    // Digit runs are compared without converting them, so their length cannot overflow a number.
    // With leading zeros gone, the longer run is the larger: "10" against "9" first notes a
    // difference of -8, but the digit left over in "10" returns 1. The noted difference decides
    // only between runs of equal length.
    while (is_digit(at(a, i)) && is_digit(at(b, j))) {
      if (first_difference == 0) first_difference = at(a, i) - at(b, j);
      ++i;
      ++j;
    }
    if (is_digit(at(a, i))) return 1;
    if (is_digit(at(b, j))) return -1;
    if (first_difference != 0) return first_difference;
  }
  return 0;
}

struct Version {
  unsigned long long epoch = 0;
  std::string_view upstream;
  std::string_view revision;
};

// "1:2.0-rc-3" gives epoch 1, upstream "2.0-rc" and revision "3", as the last dash is the one that
// splits. A prefix that is not all digits stays in the upstream part with its colon. The views
// point into text, which must outlive the result.
Version split(std::string_view text) {
  Version version;
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view epoch = text.substr(0, colon);
    bool digits = !epoch.empty();
    for (const char c : epoch) digits = digits && is_digit(c);
    if (digits) {
      for (const char c : epoch)
        version.epoch = version.epoch * 10 + static_cast<unsigned>(c - '0');
      text.remove_prefix(colon + 1);
    }
  }
  const std::size_t dash = text.rfind('-');
  version.upstream = text.substr(0, dash);
  if (dash != std::string_view::npos) version.revision = text.substr(dash + 1);
  return version;
}

}  // namespace

ReleaseId parse_release(std::string_view text) {
  ReleaseId id;
  for_each_line(text, [&](std::string_view line, std::size_t) {
    if (line.empty() || line.front() == '#') return;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return;
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string value = unquoted(trimmed(line.substr(equals + 1)));
    // Keys match exactly, and when one is repeated the last line wins.
    if (key == "NAME") id.name = value;
    if (key == "VERSION") id.version = value;
  });
  return id;
}

// Only the sign of the result has meaning. A higher epoch outweighs the rest: "1:0.9" is newer
// than "2.0". A missing revision equals "0", because compare_parts skips leading zeros.
int compare_versions(std::string_view a, std::string_view b) {
  const Version va = split(a);
  const Version vb = split(b);
  if (va.epoch != vb.epoch) return va.epoch < vb.epoch ? -1 : 1;
  if (const int upstream = compare_parts(va.upstream, vb.upstream); upstream != 0) return upstream;
  return compare_parts(va.revision, vb.revision);
}

std::vector<UnitLocalPath> parse_unit_local(std::string_view text, const std::string &shown) {
  std::vector<UnitLocalPath> paths;
  for_each_line(text, [&](std::string_view line, std::size_t number) {
    if (line.empty() || line.front() == '#') return;
    const std::string where = shown + ", line " + std::to_string(number);
    if (line.front() != '/') fail(EINVAL, where + ": refused: not an absolute path");
    UnitLocalPath local;
    // Taken from the raw line: the trailing slash is what marks a whole tree.
    local.tree = line.back() == '/';
    try {
      local.path = normalise_entry_name(line);
    } catch (const Error &error) {
      // Thrown again so that the message names the file and line, which normalise_entry_name is
      // not given.
      fail(EINVAL, where + ": " + error.message);
    }
    if (local.path.empty()) fail(EINVAL, where + ": refused: the whole root cannot be the unit's");
    paths.push_back(std::move(local));
  });
  return paths;
}

}  // namespace t42::install
