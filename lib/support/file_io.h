// Whole reads and writes on a descriptor. A single read or write may move
// fewer bytes than asked (a pipe, a socket, a signal arriving part way) or
// none at all when a signal interrupts it before any data (EINTR); these loop
// until the whole count, the end of the file, or a real error. Like the calls
// they wrap, they throw nothing: each returns what failed through errno, and
// its caller says what it was doing.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace t42 {

// Calls read_some(data, count) (any read(2)-like call) until size bytes, the
// end of the input (a 0) or a failure. The count read, less than size only
// at the end; -1 with errno after a failure (bytes read before it are lost
// to the caller).
template <class ReadSome>
ssize_t read_all_with(ReadSome &&read_some, void *data, std::size_t size) {
  auto *const bytes = static_cast<unsigned char *>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = read_some(bytes + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// read(2) until size bytes or the end of the file; see read_all_with.
inline ssize_t read_all(int fd, void *data, std::size_t size) {
  return read_all_with([fd](void *at, std::size_t count) { return ::read(fd, at, count); }, data,
                       size);
}

// pread(2) from offset on until size bytes or the end of the file; see
// read_all_with. The file position is left alone.
inline ssize_t pread_all(int fd, void *data, std::size_t size, off_t offset) {
  const auto *const start = static_cast<unsigned char *>(data);
  return read_all_with(
      [fd, start, offset](void *at, std::size_t count) {
        const auto done = static_cast<unsigned char *>(at) - start;
        return ::pread(fd, at, count, offset + static_cast<off_t>(done));
      },
      data, size);
}

// Appends everything up to the end of the file to text. False with errno
// after a failure (text then holds what was read before it).
inline bool read_to_end(int fd, std::string &text) {
  char buffer[8192];
  for (;;) {
    const ssize_t got = read_all(fd, buffer, sizeof buffer);
    if (got < 0) return false;
    text.append(buffer, static_cast<std::size_t>(got));
    if (static_cast<std::size_t>(got) < sizeof buffer) return true;
  }
}

namespace file_io_detail {

// Calls write_some(data, count) until all of size is written. A write that
// takes nothing of a nonzero count would never end the loop; it fails with
// EIO.
template <class WriteSome>
bool write_all_with(WriteSome &&write_some, const void *data, std::size_t size) {
  const auto *const bytes = static_cast<const unsigned char *>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t written = write_some(bytes + done, size - done, done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    if (written == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace file_io_detail

// write(2) until all of data is written. True, or false with errno (some of
// data may have been written).
inline bool write_all(int fd, const void *data, std::size_t size) {
  return file_io_detail::write_all_with(
      [fd](const void *at, std::size_t count, std::size_t) { return ::write(fd, at, count); }, data,
      size);
}

// pwrite(2) of all of data at offset; see write_all. The file position is
// left alone.
inline bool pwrite_all(int fd, const void *data, std::size_t size, off_t offset) {
  return file_io_detail::write_all_with(
      [fd, offset](const void *at, std::size_t count, std::size_t done) {
        return ::pwrite(fd, at, count, offset + static_cast<off_t>(done));
      },
      data, size);
}

}  // namespace t42
