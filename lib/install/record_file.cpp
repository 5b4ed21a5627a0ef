/*
 * Writes and reads line-based text files that carry their own checksum. RecordWriter hashes each
 * line as it buffers it, and seal closes the file with the sum; seal_text does the same for a text
 * held whole in memory. On the way back, read_records checks the tail and the sum before it hands
 * out a line, and Fields takes such a line apart, ending in record_damaged on malformed input.
 * put_text and Fields::text are the two halves of one escaping and must change together.
 */
#include "record_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "paths.h"
#include "support/error.h"
#include "support/file_io.h"

namespace t42::install {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
constexpr std::uint64_t kFnvStart = 0xcbf29ce484222325U;
constexpr std::string_view kEnd = "end\n";
// "sum " and 16 hex digits on the line before "end".
constexpr std::size_t kSumLine = 4 + 16 + 1;

std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3U;
  }
  return hash;
}

}  // namespace

[[noreturn]] void record_damaged(const std::string &shown) { fail(EBADMSG, shown + ": damaged"); }

// Escaping every byte up to the space, newline included, keeps a text within one field of one
// line. '%' is escaped too, so that a '%' read back can only start an escape: "a b%" becomes
// "a%20b%25". Bytes from 0x80 up pass unchanged.
void put_text(std::string &out, std::string_view text) {
  if (text.empty()) {
    out += '.';
    return;
  }
  constexpr char kHexDigits[] = "0123456789ABCDEF";
  for (const char c : text) {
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

namespace {

void append_sum(std::string &out, std::uint64_t hash) {
  char hex[17];
  // The highest nibble comes first: i = 15 shifts by 60 bits and fills hex[0]. Leading zeros are
  // kept, since read_records finds the sum at a fixed distance from the end of the file.
  for (int i = 15; i >= 0; --i) hex[15 - i] = "0123456789abcdef"[(hash >> (4 * i)) & 0xf];
  hex[16] = '\0';
  out += "sum ";
  out += hex;
  out += '\n';
  out += kEnd;
}

}  // namespace

// The hash is computed before anything is appended, so it covers only the records. The text must
// already end in a newline, or read_records finds an unfinished line before the sum and refuses
// the file.
void seal_text(std::string &text) { append_sum(text, fnv1a(kFnvStart, text)); }

RecordWriter::RecordWriter(int fd, std::string_view header, std::string shown)
    : fd_(fd), shown_(std::move(shown)), hash_(kFnvStart) {
  buffer_.reserve(kBufferSize);
  // The header goes through line() like a record, which puts it under the sum as well.
  line(header);
}

// The text must hold no newline of its own, as it would be read back as two records.
void RecordWriter::line(std::string_view text) {
  hash_ = fnv1a(hash_, text);
  hash_ = fnv1a(hash_, "\n");
  // Flushing first keeps the buffer within its reserved size, except for a line longer than 64
  // KiB, which makes it grow. The hash is already taken, so it does not depend on where the writes
  // fall.
  if (buffer_.size() + text.size() + 1 > kBufferSize) flush();
  buffer_ += text;
  buffer_ += '\n';
}

void RecordWriter::flush() {
  if (!write_all(fd_, buffer_.data(), buffer_.size())) fail_errno(shown_ + ": write");
  buffer_.clear();
}

// Has to be the last call. The sum and "end" go straight into the buffer, past line(), so that the
// hash does not cover them.
void RecordWriter::seal() {
  append_sum(buffer_, hash_);
  flush();
}

std::string_view Fields::word() {
  if (rest_.empty()) damaged();
  const std::size_t space = rest_.find(' ');
  const std::string_view word = rest_.substr(0, space);
  rest_ = space == std::string_view::npos ? std::string_view() : rest_.substr(space + 1);
  // Two spaces in a row, or a leading one, give an empty word. put_text writes "." for an empty
  // text, so an empty field is never valid.
  if (word.empty()) damaged();
  return word;
}

std::int64_t Fields::number() {
  const std::string_view f = word();
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(f.data(), f.data() + f.size(), value);
  // The number must fill the whole field: "12x" stops at the x and is refused, as is a value that
  // overflows.
  if (error != std::errc() || end != f.data() + f.size()) damaged();
  return value;
}

std::uint64_t Fields::unsigned_number() {
  const std::string_view f = word();
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(f.data(), f.data() + f.size(), value);
  if (error != std::errc() || end != f.data() + f.size()) damaged();
  return value;
}

std::uint32_t Fields::number32() {
  const std::uint64_t value = unsigned_number();
  if (value > UINT32_MAX) damaged();
  return static_cast<std::uint32_t>(value);
}

bool Fields::flag() {
  const std::uint64_t value = unsigned_number();
  if (value > 1) damaged();
  return value == 1;
}

Metadata Fields::metadata() {
  Metadata m;
  m.mode = number32();
  // Only permission, set-id and sticky bits fit in 07777; a mode with file type bits is refused.
  if (m.mode > 07777) damaged();
  m.uid = number32();
  m.gid = number32();
  m.mtime_sec = number();
  m.mtime_nsec = number();
  if (m.mtime_nsec < 0 || m.mtime_nsec >= 1000000000) damaged();
  return m;
}

std::string Fields::text() {
  const std::string_view f = word();
  if (f == ".") return {};
  std::string out;
  out.reserve(f.size());
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    unsigned value = 0;
    // Both hex digits must lie inside the field: in "a%2", i is 1 and i + 2 reaches the size 3, so
    // the field is refused before from_chars could read past it.
    if (i + 2 >= f.size()) damaged();
    const auto [end, error] = std::from_chars(f.data() + i + 1, f.data() + i + 3, value, 16);
    if (error != std::errc() || end != f.data() + i + 3) damaged();
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

std::string Fields::path(bool allow_root) {
  std::string path = text();
  if ((path.empty() && !allow_root) || !is_normal_path(path)) damaged();
  return path;
}

void Fields::end() const {
  if (!rest_.empty()) damaged();
}

void Fields::damaged() const { record_damaged(shown_); }

void read_records(int fd, std::string_view header, const std::string &shown,
                  const std::function<void(std::string_view line)> &each) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail_errno(shown + ": fstat");
  const auto size = static_cast<std::size_t>(st.st_size);
  // The smallest valid file is the header line plus 25 bytes of tail. Checking this first keeps
  // the subtraction for sum_at from wrapping below zero.
  if (!S_ISREG(st.st_mode) || size < header.size() + 1 + kSumLine + kEnd.size()) {
    record_damaged(shown);
  }
  const std::size_t sum_at = size - kEnd.size() - kSumLine;
  char tail[kSumLine + kEnd.size()];
  const ssize_t tail_size = pread_all(fd, tail, sizeof tail, static_cast<off_t>(sum_at));
  if (tail_size < 0) fail_errno(shown + ": read");
  if (static_cast<std::size_t>(tail_size) != sizeof tail) record_damaged(shown);
  const std::string_view tail_text(tail, sizeof tail);
  if (!tail_text.starts_with("sum ") || tail_text.substr(kSumLine - 1, 1) != "\n" ||
      tail_text.substr(kSumLine) != kEnd) {
    record_damaged(shown);
  }
  std::uint64_t expected = 0;
  // The 16 digits sit at offsets 4 to 19 of the tail. All of them must be hex, or from_chars stops
  // short of tail + 20.
  const auto [end, error] = std::from_chars(tail + 4, tail + 20, expected, 16);
  if (error != std::errc() || end != tail + 20) record_damaged(shown);

  // Two passes over the same bytes: the sum first, so that no line of a
  // damaged file is acted on, then the lines.
  std::vector<char> buffer(kBufferSize);
  const auto stream = [&](const std::function<void(std::string_view)> &piece) {
    std::size_t at = 0;
    while (at < sum_at) {
      const std::size_t want = std::min(buffer.size(), sum_at - at);
      const ssize_t got = pread_all(fd, buffer.data(), want, static_cast<off_t>(at));
      if (got < 0) fail_errno(shown + ": read");
      if (static_cast<std::size_t>(got) != want) record_damaged(shown);  // cut meanwhile
      piece(std::string_view(buffer.data(), want));
      at += want;
    }
  };
  std::uint64_t hash = kFnvStart;
  stream([&](std::string_view piece) { hash = fnv1a(hash, piece); });
  if (hash != expected) record_damaged(shown);

  std::string line;
  bool first = true;
  stream([&](std::string_view piece) {
    while (!piece.empty()) {
      const std::size_t newline = piece.find('\n');
      // A piece ends wherever the buffer does, so a line may be split over several; its start
      // waits in line until a later piece brings the newline.
      line.append(piece.substr(0, newline));
      if (newline == std::string_view::npos) return;
      piece.remove_prefix(newline + 1);
      if (first) {
        if (line != header) record_damaged(shown);
        first = false;
      } else {
        // The view passed on points into line, which is cleared right after, so the callback must
        // copy what it wants to keep.
        each(line);
      }
      line.clear();
    }
  });
  // The sum line follows a whole line.
  if (first || !line.empty()) record_damaged(shown);
}

}  // namespace t42::install
