// Owners for the C library's handles: a descriptor, a FILE stream, a directory
// listing and a popen pipe. Every error path of the project leans on these, so
// nothing is closed by hand.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

namespace t42 {

// Move-only descriptor. Closing keeps errno, so a caller that reports the
// failure of an earlier call still sees that call's error.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  int release() noexcept { return std::exchange(fd_, -1); }

  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

  // Closes now and reports the close's own result (0 or -1 with errno), for
  // writers whose data may fail only at close.
  int close() noexcept {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

struct FileCloser {
  void operator()(std::FILE* f) const noexcept {
    const int saved = errno;
    std::fclose(f);
    errno = saved;
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Closes a buffered output stream and reports whether everything reached the
// file: a buffered write fails only when the buffer is flushed.
inline bool close_file(FilePtr& file) noexcept {
  if (!file) return true;
  const bool had_error = std::ferror(file.get()) != 0;
  const bool closed = std::fclose(file.release()) == 0;
  return closed && !had_error;
}

struct PipeCloser {
  void operator()(std::FILE* f) const noexcept { ::pclose(f); }
};
using PipePtr = std::unique_ptr<std::FILE, PipeCloser>;

struct DirCloser {
  void operator()(DIR* d) const noexcept {
    const int saved = errno;
    ::closedir(d);
    errno = saved;
  }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

}  // namespace t42
