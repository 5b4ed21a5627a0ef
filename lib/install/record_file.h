// The text form of every file the install keeps in its state folder (the
// records and the manifest): one record a line, fields separated by one
// space, the header line first, then the lines, then "sum <hex>" with the
// FNV-1a hash (64 bits) of every byte before it, and "end". Files are
// written and read as streams, so a journal or manifest of any length costs
// one buffer of memory. A file whose sum, header or end does not hold is
// damaged (EBADMSG) and nothing is read from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "archive_reader.h"

namespace t42::install {

// Paths and texts in a field: bytes up to the space, '%' and DEL as %XX, and
// the empty text as ".".
void put_text(std::string &out, std::string_view text);

// Appends the sum and "end" to a whole record file's text.
void seal_text(std::string &text);

class RecordWriter {
 public:
  // Writes into fd (a fresh file), shown as shown in messages.
  RecordWriter(int fd, std::string_view header, std::string shown);

  // Appends a whole line (without its "\n").
  void line(std::string_view text);
  // Appends the sum and "end" and writes out what is buffered.
  void seal();

 private:
  void flush();

  int fd_;
  std::string shown_;
  std::string buffer_;
  std::uint64_t hash_;
};

// One line's fields, read from left to right.
class Fields {
 public:
  Fields(std::string_view line, const std::string &shown) : rest_(line), shown_(shown) {}

  std::string_view word();
  std::int64_t number();
  std::uint64_t unsigned_number();
  std::uint32_t number32();
  bool flag();
  Metadata metadata();  // mode uid gid mtime_sec mtime_nsec
  // An escaped text; "." is "".
  std::string text();
  // A path as normalise_entry_name leaves it (the root "" only when
  // allow_root): nothing read back may lead out of the root or into the
  // state folder.
  std::string path(bool allow_root = false);
  // The line must hold no further field.
  void end() const;

  [[noreturn]] void damaged() const;

 private:
  std::string_view rest_;
  const std::string &shown_;
};

// Checks the sum, header and end of the record file open at fd; then calls
// each for every line between the header and the sum, in order. Fails with
// EBADMSG for a damaged file.
void read_records(int fd, std::string_view header, const std::string &shown,
                  const std::function<void(std::string_view line)> &each);

[[noreturn]] void record_damaged(const std::string &shown);

}  // namespace t42::install
