#include "journal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include "support/error.h"

namespace t42::install {

// One record a line, fields separated by one space. Paths are escaped so
// that any name fits on a line: bytes up to the space, '%' and DEL as %XX,
// and the root itself, "", as ".". A last line "end" shows the file whole.

namespace {

constexpr std::string_view kBeginHeader = "t42-update begin 1";
constexpr std::string_view kJournalHeader = "t42-update journal 1";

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
    return out;
  }

  void end_of_line() {
    if (!line_.empty()) damaged();
  }

  [[noreturn]] void damaged() const { fail(EINVAL, shown_ + ": damaged"); }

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
  out += "end\n";
  return out;
}

std::vector<std::string> decode_begin(std::string_view text, const std::string &shown) {
  if (text.substr(0, kBeginHeader.size() + 1) != std::string(kBeginHeader) + "\n") {
    fail(EINVAL, shown + ": damaged");
  }
  Reader reader(text.substr(kBeginHeader.size() + 1), shown);
  std::vector<std::string> file_systems;
  for (;;) {
    const std::string_view kind = reader.line();
    if (kind == "end") break;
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
  out += "end\n";
  return out;
}

Journal decode_journal(std::string_view text, const std::string &shown) {
  if (text.substr(0, kJournalHeader.size() + 1) != std::string(kJournalHeader) + "\n") {
    fail(EINVAL, shown + ": damaged");
  }
  Reader reader(text.substr(kJournalHeader.size() + 1), shown);
  Journal journal;
  for (;;) {
    const std::string_view kind = reader.line();
    if (kind == "end") {
      reader.end_of_line();
      break;
    }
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
