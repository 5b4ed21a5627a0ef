#include "journal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include "paths.h"
#include "support/error.h"

namespace t42::install {

// One record a line, fields separated by one space. Paths are escaped so
// that any name fits on a line: bytes up to the space, '%' and DEL as %XX,
// and the root itself, "", as ".". Before the last line, "end", which shows
// the file whole, a line "sum" holds the FNV-1a hash (64 bits, in hex) of
// every byte before it, so that a damaged byte is found before anything is
// acted on. Records of the first version, written by an earlier build, have
// no sum and are still read.

namespace {

constexpr std::string_view kBeginHeader = "t42-update begin 2";
constexpr std::string_view kJournalHeader = "t42-update journal 2";
constexpr std::string_view kBeginHeaderV1 = "t42-update begin 1";
constexpr std::string_view kJournalHeaderV1 = "t42-update journal 1";

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325U;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3U;
  }
  return hash;
}

// Ends a record: its sum, then "end".
void seal(std::string &out) {
  char hex[17];
  const std::uint64_t sum = fnv1a(out);
  for (int i = 15; i >= 0; --i) hex[15 - i] = "0123456789abcdef"[(sum >> (4 * i)) & 0xf];
  hex[16] = '\0';
  out += "sum ";
  out += hex;
  out += "\nend\n";
}

[[noreturn]] void damaged(const std::string &shown) { fail(EBADMSG, shown + ": damaged"); }

// The lines of a record between its header and its sum (or, in the first
// version, its "end"), the sum checked; a record of either version.
std::string_view opened(std::string_view text, std::string_view header, std::string_view header_v1,
                        const std::string &shown) {
  const auto starts = [&](std::string_view h) {
    return text.size() > h.size() && text.substr(0, h.size()) == h && text[h.size()] == '\n';
  };
  constexpr std::string_view kEnd = "end\n";
  // Nothing may follow "end".
  if (!text.ends_with(std::string("\n") + std::string(kEnd))) damaged(shown);
  if (starts(header_v1)) {
    return text.substr(header_v1.size() + 1, text.size() - header_v1.size() - 1 - kEnd.size());
  }
  if (!starts(header)) damaged(shown);
  // "sum " and 16 hex digits on the line before "end".
  constexpr std::size_t kSumLine = 4 + 16 + 1;
  const std::size_t body = header.size() + 1;
  if (text.size() < body + kSumLine + kEnd.size()) damaged(shown);
  const std::size_t sum_at = text.size() - kEnd.size() - kSumLine;
  const std::string_view line = text.substr(sum_at, kSumLine);
  if (!line.starts_with("sum ")) damaged(shown);
  std::uint64_t sum = 0;
  const char *digits = line.data() + 4;
  const auto [end, error] = std::from_chars(digits, digits + 16, sum, 16);
  if (error != std::errc() || end != digits + 16 || sum != fnv1a(text.substr(0, sum_at))) {
    damaged(shown);
  }
  return text.substr(body, sum_at - body);
}

void put_path(std::string &out, std::string_view path) {
  if (path.empty()) {
    out += '.';
    return;
  }
  constexpr char kHexDigits[] = "0123456789ABCDEF";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == '%' || byte == 0x7f) {
      out += '%';
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0xf];
    } else {
      out += c;
    }
  }
}

void put_number(std::string &out, std::int64_t value) {
  out += ' ';
  out += std::to_string(value);
}

void put_metadata(std::string &out, const Metadata &m) {
  put_number(out, m.mode);
  put_number(out, m.uid);
  put_number(out, m.gid);
  put_number(out, m.mtime_sec);
  put_number(out, m.mtime_nsec);
}

// Reads the records of one file back, line by line, field by field.
class Reader {
 public:
  Reader(std::string_view text, const std::string &shown) : text_(text), shown_(shown) {}

  // The next line's first field; "" at the end of the text.
  std::string_view line() {
    const std::size_t end = text_.find('\n', position_);
    if (end == std::string_view::npos) {
      if (position_ < text_.size()) damaged();
      line_ = {};
      return {};
    }
    line_ = text_.substr(position_, end - position_);
    position_ = end + 1;
    return field();
  }

  std::string_view field() {
    if (line_.empty()) damaged();
    const std::size_t end = line_.find(' ');
    const std::string_view f = line_.substr(0, end);
    line_ = end == std::string_view::npos ? std::string_view() : line_.substr(end + 1);
    return f;
  }

  std::int64_t number() {
    const std::string_view f = field();
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(f.data(), f.data() + f.size(), value);
    if (error != std::errc() || end != f.data() + f.size()) damaged();
    return value;
  }

  std::uint32_t number32() {
    const std::int64_t value = number();
    if (value < 0 || value > UINT32_MAX) damaged();
    return static_cast<std::uint32_t>(value);
  }

  bool flag() {
    const std::int64_t value = number();
    if (value != 0 && value != 1) damaged();
    return value == 1;
  }

  Metadata metadata() {
    Metadata m;
    m.mode = number32();
    m.uid = number32();
    m.gid = number32();
    m.mtime_sec = number();
    m.mtime_nsec = number();
    return m;
  }

  // A path as normalise_entry_name leaves it: nothing read back may lead
  // out of the root or into the state folder.
  std::string path() {
    const std::string_view f = field();
    if (!line_.empty()) damaged();
    if (f == ".") return {};
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i) {
      if (f[i] != '%') {
        out += f[i];
        continue;
      }
      unsigned value = 0;
      if (i + 2 >= f.size()) damaged();
      const auto [end, error] = std::from_chars(f.data() + i + 1, f.data() + i + 3, value, 16);
      if (error != std::errc() || end != f.data() + i + 3) damaged();
      out += static_cast<char>(value);
      i += 2;
    }
    if (out.empty() || !is_normal_path(out)) damaged();
    return out;
  }

  [[noreturn]] void damaged() const { install::damaged(shown_); }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
  std::string_view line_;
  const std::string &shown_;
};

}  // namespace

bool is_record(std::string_view name) {
  constexpr std::array kRecords = {kBeginFile, kJournalFile, kInstalledMarker, kCommittingMarker,
                                   kRollingBackMarker};
  return std::ranges::any_of(kRecords, [name](const char *record) { return name == record; });
}

namespace {

std::string numbered(char prefix, std::size_t number) {
  std::string name(1, prefix);
  name += std::to_string(number);
  return name;
}

}  // namespace

std::string staged_name(std::size_t entry) { return numbered('s', entry); }
std::string backup_name(std::size_t entry) { return numbered('b', entry); }

std::string encode_begin(const std::vector<std::string> &file_systems) {
  std::string out(kBeginHeader);
  out += '\n';
  for (const std::string &top : file_systems) {
    out += "fs ";
    put_path(out, top);
    out += '\n';
  }
  seal(out);
  return out;
}

std::vector<std::string> decode_begin(std::string_view text, const std::string &shown) {
  Reader reader(opened(text, kBeginHeader, kBeginHeaderV1, shown), shown);
  std::vector<std::string> file_systems;
  for (;;) {
    const std::string_view kind = reader.line();
    if (kind.empty()) break;
    if (kind != "fs") reader.damaged();
    file_systems.push_back(reader.path());
  }
  if (file_systems.empty() || !file_systems[0].empty()) reader.damaged();
  return file_systems;
}

std::string encode_journal(const Journal &journal) {
  std::string out(kJournalHeader);
  out += '\n';
  for (const std::string &top : journal.file_systems) {
    out += "fs ";
    put_path(out, top);
    out += '\n';
  }
  for (const NewFolder &folder : journal.new_folders) {
    out += "new";
    put_number(out, folder.listed ? 1 : 0);
    put_metadata(out, folder.metadata);
    out += ' ';
    put_path(out, folder.path);
    out += '\n';
  }
  for (const OldFolder &folder : journal.old_folders) {
    out += "old";
    put_number(out, folder.listed ? 1 : 0);
    put_metadata(out, folder.before);
    put_metadata(out, folder.metadata);
    out += ' ';
    put_path(out, folder.path);
    out += '\n';
  }
  for (const Replacement &replacement : journal.replacements) {
    out += "put";
    put_number(out, static_cast<std::int64_t>(replacement.entry));
    put_number(out, static_cast<std::int64_t>(replacement.file_system));
    put_number(out, replacement.had_old ? 1 : 0);
    out += ' ';
    put_path(out, replacement.path);
    out += '\n';
  }
  seal(out);
  return out;
}

Journal decode_journal(std::string_view text, const std::string &shown) {
  Reader reader(opened(text, kJournalHeader, kJournalHeaderV1, shown), shown);
  Journal journal;
  for (;;) {
    const std::string_view kind = reader.line();
    if (kind.empty()) break;
    if (kind == "fs") {
      journal.file_systems.push_back(reader.path());
    } else if (kind == "new") {
      NewFolder folder;
      folder.listed = reader.flag();
      folder.metadata = reader.metadata();
      folder.path = reader.path();
      journal.new_folders.push_back(std::move(folder));
    } else if (kind == "old") {
      OldFolder folder;
      folder.listed = reader.flag();
      folder.before = reader.metadata();
      folder.metadata = reader.metadata();
      folder.path = reader.path();
      journal.old_folders.push_back(std::move(folder));
    } else if (kind == "put") {
      Replacement replacement;
      replacement.entry = static_cast<std::size_t>(reader.number32());
      replacement.file_system = static_cast<std::size_t>(reader.number32());
      replacement.had_old = reader.flag();
      replacement.path = reader.path();
      if (replacement.file_system >= journal.file_systems.size() || replacement.path.empty()) {
        reader.damaged();
      }
      journal.replacements.push_back(std::move(replacement));
    } else {
      reader.damaged();
    }
  }
  if (journal.file_systems.empty() || !journal.file_systems[0].empty()) reader.damaged();
  return journal;
}

}  // namespace t42::install
