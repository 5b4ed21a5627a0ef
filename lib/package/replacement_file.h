// A new file for a path, written aside and put in its place in one step, so
// that the path never holds a partial file, even when the process is killed.
// The bytes go to an unnamed file in the path's folder (O_TMPFILE), which the
// kernel frees by itself if the process dies; only commit() links it at the
// path (where nothing stands there) or names it and renames it over what
// does. A kill can leave a named file behind only in that last case, between
// the link and the rename. Where the folder's file system has no unnamed
// files, a fresh unpredictable name made with O_EXCL stands in from the
// start; it is removed on every failure path, but a kill leaves it behind.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "support/error.h"
#include "support/resource.h"

namespace t42::package {

// A fresh name beside path that nobody can guess, hidden from a plain listing:
// "<folder>/.<name>.<twelve random letters>".
std::string hidden_name_beside(std::string_view path);

class ReplacementFile {
 public:
  // The file that will replace path; throws an Error ("cannot create a file
  // beside <path>: ...") when it cannot be made. Its mode is 0666 less the
  // umask, as a plain create gives.
  static ReplacementFile create(std::string path);

  ReplacementFile(ReplacementFile &&other) noexcept
      : path_(std::move(other.path_)),
        temporary_(std::exchange(other.temporary_, {})),
        fd_(std::move(other.fd_)) {}
  ReplacementFile &operator=(ReplacementFile &&) = delete;
  ReplacementFile(const ReplacementFile &) = delete;
  ReplacementFile &operator=(const ReplacementFile &) = delete;
  // Drops the file unless it was committed.
  ~ReplacementFile() { discard(); }

  // Where the bytes go; valid until commit() or discard().
  [[nodiscard]] int fd() const { return fd_.get(); }

  // Syncs the bytes to storage when asked, closes the file and, only when
  // all of that succeeded, renames it over the path, which then holds either
  // what it held before or the whole new file. When any step fails, the file
  // is dropped and an Error ("cannot write <path>: ...") thrown.
  void commit(bool sync);

  // Drops the file; the path keeps what it holds, and errno is kept.
  void discard() noexcept;

 private:
  ReplacementFile(std::string path, std::string temporary, UniqueFd fd)
      : path_(std::move(path)), temporary_(std::move(temporary)), fd_(std::move(fd)) {}

  bool link_unnamed_file();

  std::string path_;
  std::string temporary_;  // the stand-in name; empty for an unnamed file
  UniqueFd fd_;
};

}  // namespace t42::package
