// One-call file access. Each data function opens the file, makes a single
// read or write, and closes it again; the result is that one transfer's count.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <t42/utils.h>
#include "support/file_io.h"
#include "support/resource.h"

namespace {

// Sizes, offsets and counts are signed 32-bit. The unit's 32-bit file
// interface refuses to open a file of 2 GiB or more (EOVERFLOW) and never lets
// a file grow past this many bytes (EFBIG, or a shortened write); the same
// limits are applied here, so a 64-bit build behaves as the unit does.
constexpr std::int64_t kMaxFileSize = std::numeric_limits<std::int32_t>::max();

constexpr mode_t kDumpMode = 0700;
constexpr mode_t kAppendMode = 0600;
constexpr mode_t kCopyMode = 0666;
constexpr std::size_t kCopyBufferSize = 4096;

// Opens path close-on-exec and reports its current size. A file too large
// for a 32-bit size is refused with EOVERFLOW before anything is changed:
// O_TRUNC is applied only after that check (to a regular file, the only kind
// it affects), as the unit's open refuses such a file before truncating it.
t42::UniqueFd open_file(const char *path, int flags, mode_t mode, std::int64_t &size) noexcept {
  t42::UniqueFd fd(::open(path, (flags & ~O_TRUNC) | O_CLOEXEC, mode));
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {};
  size = st.st_size;
  if (size > kMaxFileSize) {
    errno = EOVERFLOW;
    return {};
  }
  if ((flags & O_TRUNC) != 0 && S_ISREG(st.st_mode)) {
    if (::ftruncate(fd.get(), 0) != 0) return {};
    size = 0;
  }
  return fd;
}

t42::UniqueFd open_file(const char *path, int flags, mode_t mode = 0) noexcept {
  std::int64_t ignored = 0;
  return open_file(path, flags, mode, ignored);
}

// A negative length would turn into a huge unsigned count.
bool valid_length(int len) noexcept {
  if (len >= 0) return true;
  errno = EINVAL;
  return false;
}

int read_once(int fd, void *buf, int len) noexcept {
  return static_cast<int>(::read(fd, buf, static_cast<std::size_t>(len)));
}

// One write of len bytes at file position pos, shortened so that the file
// never passes kMaxFileSize bytes; at that limit it fails with EFBIG.
int write_once(int fd, const void *data, int len, std::int64_t pos) noexcept {
  const std::int64_t room = kMaxFileSize - pos;
  if (len > 0 && room <= 0) {
    errno = EFBIG;
    return -1;
  }
  const auto count = static_cast<std::size_t>(std::min<std::int64_t>(len, room));
  return static_cast<int>(::write(fd, data, count));
}

}  // namespace

// The descriptors close on every path through their owners, which keep errno:
// a caller still sees the error of the call that failed, not of the close.
// Nothing here allocates, so no C++ exception can arise.

extern "C" int dump_data(const char *path, const void *data, int len) {
  if (!valid_length(len)) return -1;
  const t42::UniqueFd fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, kDumpMode);
  if (!fd) return -1;
  return write_once(fd.get(), data, len, 0);
}

extern "C" int load_data(const char *path, void *buf, int len) {
  if (!valid_length(len)) return -1;
  const t42::UniqueFd fd = open_file(path, O_RDONLY);
  if (!fd) return -1;
  return read_once(fd.get(), buf, len);
}

extern "C" int read_data(const char *path, void *buf, int len, int offset) {
  if (!valid_length(len)) return -1;
  const t42::UniqueFd fd = open_file(path, O_RDONLY);
  if (!fd) return -1;
  if (::lseek(fd.get(), offset, SEEK_SET) < 0) return -1;
  return read_once(fd.get(), buf, len);
}

extern "C" int update_data(const char *path, const void *data, int len, int offset) {
  if (!valid_length(len)) return -1;
  const t42::UniqueFd fd = open_file(path, O_WRONLY);
  if (!fd) return -1;
  if (::lseek(fd.get(), offset, SEEK_SET) < 0) return -1;
  const int count = write_once(fd.get(), data, len, offset);
  // The sync's own outcome is not part of the result, nor of errno.
  const int saved_errno = errno;
  ::fsync(fd.get());
  errno = saved_errno;
  return count;
}

extern "C" int append_data(const char *path, const void *data, int len) {
  if (!valid_length(len)) return -1;
  std::int64_t size = 0;
  const t42::UniqueFd fd = open_file(path, O_WRONLY | O_CREAT | O_APPEND, kAppendMode, size);
  if (!fd) return -1;
  return write_once(fd.get(), data, len, size);
}

extern "C" int cp(const char *dst, const char *src) {
  const t42::UniqueFd in = open_file(src, O_RDONLY);
  if (!in) return -1;
  // O_EXCL: an existing destination, the source itself included, is refused.
  t42::UniqueFd out(::open(dst, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kCopyMode));
  if (!out) return -1;
  unsigned char buf[kCopyBufferSize];
  for (;;) {
    const ssize_t got = ::read(in.get(), buf, sizeof buf);
    if (got < 0) return -1;  // an interrupted read is a failure too
    if (got == 0) break;
    if (!t42::write_all(out.get(), buf, static_cast<std::size_t>(got))) return -1;
  }
  return out.close() == 0 ? 0 : -1;
}

extern "C" int file_test(const char *path) {
  struct stat st {};
  // A file too large for a 32-bit stat still exists.
  return ::stat(path, &st) == 0 || errno == EOVERFLOW ? 1 : 0;
}

extern "C" int file_size(const char *path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return -1;
  const std::int64_t size = st.st_size;
  if (size > kMaxFileSize) {
    errno = EOVERFLOW;
    return -1;
  }
  return static_cast<int>(size);
}
