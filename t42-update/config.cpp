/*
 * Reads the update settings from a small key=value file, starting from the build's defaults and
 * replacing a value only when a line supplies an acceptable one. The text is loaded whole through
 * one checked descriptor, then cut into lines whose keys are looked up in a table that also holds
 * each setting's range and destination field. Problems are logged and never stop the caller: an
 * unusable file yields the defaults, a bad line leaves the value reached so far.
 */
#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

#include "install/paths.h"
#include "modules.h"
#include "support/file_io.h"
#include "support/resource.h"

namespace t42::update {
namespace {

// These values are returned without passing through whole_number, so the assertions below hold
// them to the same ranges at build time.
constexpr UpdateConfig kBuiltDefaults{T42_UPDATE_BOOT_ATTEMPTS, T42_UPDATE_HEALTH_TIMEOUT};
static_assert(kBuiltDefaults.boot_attempts >= 1 && kBuiltDefaults.boot_attempts <= kMaxBootAttempts,
              "T42_UPDATE_BOOT_ATTEMPTS out of range");
static_assert(kBuiltDefaults.health_timeout >= 1 &&
                  kBuiltDefaults.health_timeout <= kMaxHealthTimeout,
              "T42_UPDATE_HEALTH_TIMEOUT out of range");

// A settings file is a few lines; anything larger is not one.
constexpr std::size_t kMaxConfigSize = std::size_t{64} << 10;

// Ties a key to the member it sets through a pointer to member, so the parsing loop needs no code
// per setting; a new setting is a new row.
struct Setting {
  std::string_view key;
  int UpdateConfig::*field;
  int maximum;
  std::string_view unit;  // in the message about a bad value
};
constexpr Setting kSettings[] = {
    {"boot-attempts", &UpdateConfig::boot_attempts, kMaxBootAttempts, "boots"},
    {"health-timeout", &UpdateConfig::health_timeout, kMaxHealthTimeout, "seconds"},
};

// Returns a view into the caller's text, valid only as long as that text. Carriage return counts
// as blank, so files with CRLF line ends parse the same. For " a b " first is 1 and the last
// non-blank 3, giving the 3 characters "a b".
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r";
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Digits only, from 1 to maximum; -1 otherwise.
int whole_number(std::string_view text, int maximum) {
  // Nine digits give at most 999999999, which fits a 32-bit int, so the loop cannot overflow.
  // Leading zeros count towards the nine: "0300" is 300.
  if (text.empty() || text.size() > 9) return -1;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= maximum ? value : -1;
}

// The file's text, or false with a line saying why the defaults are used.
bool read_small_text(const std::string &path, std::string &text, const Log &log) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type is then checked on
  // the descriptor, so it is the opened file that is judged.
  const UniqueFd file(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  const std::string shown = install::printable(path);
  if (!file) {
    if (errno == ENOENT || errno == ENOTDIR) return false;  // no file: the defaults
    log.step(errno == ELOOP
                 ? shown + " is a symbolic link, not followed; the defaults are used"
                 : "cannot open " + shown + ": " + error_text(errno) + "; the defaults are used");
    return false;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    log.step(shown + " is not a regular file; the defaults are used");
    return false;
  }
  // One byte more than allowed tells a file that grew past the limit.
  std::string buffer(kMaxConfigSize + 1, '\0');
  // The buffer holds 65537 bytes: a file of exactly 65536 is accepted, while a full buffer means
  // the limit was passed.
  const ssize_t got = read_all(file.get(), buffer.data(), buffer.size());
  if (got < 0) {
    log.step("cannot read " + shown + ": " + error_text(errno) + "; the defaults are used");
    return false;
  }
  if (static_cast<std::size_t>(got) > kMaxConfigSize) {
    log.step(shown + " is larger than 64 KiB; the defaults are used");
    return false;
  }
  buffer.resize(static_cast<std::size_t>(got));
  text = std::move(buffer);
  return true;
}

}  // namespace

UpdateConfig default_update_config() noexcept { return kBuiltDefaults; }

// The key and value views point into text, which therefore stays unchanged throughout the loop.
UpdateConfig read_update_config(const std::string &path, const Log &log) {
  UpdateConfig config = kBuiltDefaults;
  std::string text;
  if (!read_small_text(path, text, log)) return config;
  const std::string shown = install::printable(path);
  std::size_t start = 0;
  for (int number = 1; start < text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = trimmed(std::string_view(text).substr(start, end - start));
    // Advances before any continue, so skipped lines cannot stall the loop. For a last line
    // without a newline, start becomes size + 1 and the loop ends.
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;

    const std::string where = shown + ":" + std::to_string(number) + ": ";
    // Splits at the first equals sign: "health-timeout = 30" gives "health-timeout" and "30",
    // whereas "a=b=c" has the value "b=c".
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      log.step(where + "not a key=value line, ignored");
      continue;
    }
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    const Setting *setting = nullptr;
    for (const Setting &candidate : kSettings) {
      if (candidate.key == key) setting = &candidate;
    }
    if (setting == nullptr) {
      log.step(where + "unknown key " + install::printable(key) + ", ignored");
      continue;
    }
    // The value must be digits to its end, so a trailing "# note" on the line makes it a bad
    // value.
    const int number_value = whole_number(value, setting->maximum);
    if (number_value < 0) {
      // The value reported as kept may come from an earlier line rather than from the defaults.
      log.step(where + std::string(key) + " must be a whole number of " +
               std::string(setting->unit) + " from 1 to " + std::to_string(setting->maximum) +
               "; " + std::to_string(config.*setting->field) + " kept");
      continue;
    }
    config.*setting->field = number_value;
  }
  return config;
}

UpdateConfig read_root_update_config(const std::string &root, bool system_root, const Log &log) {
  return read_update_config(in_root(root, system_root, kUpdateConfigPath), log);
}

}  // namespace t42::update
