#include "payload_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "support/error.h"
#include "support/file_io.h"
#include "support/resource.h"

namespace t42::updater {

namespace {

// Removes a file only just made, and keeps errno.
void remove_made(const std::string &path) {
  const int error = errno;
  ::unlink(path.c_str());
  errno = error;
}

// Makes an empty file of the run's own at path and gives its identity;
// throws an Error and leaves the path as it was when it cannot.
struct stat put_empty_file(const std::string &path) {
  const std::string what = "cannot create " + path;
  struct stat made {};
  UniqueFd fd(::open(path.c_str(), kCreateNewFlags, kPlainCreateMode));
  if (fd) {
    if (::fstat(fd.get(), &made) == 0) return made;
    remove_made(path);  // ours: nobody else can remove it
    fail_errno(what);
  }
  if (errno != EEXIST) fail_errno(what);

  // Something stands there: the empty file is made aside and renamed over it.
  std::string hidden;
  fd = create_hidden_beside(AT_FDCWD, path, kPlainCreateMode, hidden);
  if (!fd) fail_errno(what);
  if (::fstat(fd.get(), &made) == 0 && ::rename(hidden.c_str(), path.c_str()) == 0) return made;
  remove_made(hidden);
  fail_errno(what);
}

}  // namespace

PayloadFile PayloadFile::create(const char *path) {
  std::string owned(path);  // before anything is made that a failure would strand
  ReplacementFile bytes = ReplacementFile::at(AT_FDCWD, owned);
  if (!bytes) fail_errno("cannot create a file beside " + owned);
  const struct stat empty = put_empty_file(owned);
  return PayloadFile(std::move(owned), std::move(bytes), empty.st_dev, empty.st_ino);
}

void PayloadFile::write(const unsigned char *data, std::size_t size) {
  if (!write_all(bytes_.fd(), data, size)) fail_errno("cannot write " + path_);
}

void PayloadFile::commit() {
  // The empty file stays at the path until the bytes replace it: the
  // replacement file, finding the path taken, names them aside and renames
  // them over it.
  try {
    if (bytes_.commit() != ReplacementFile::Step::kNone) fail_errno("cannot write " + path_);
  } catch (const std::bad_alloc &) {
    // Memory for a name that cannot be had is a failed commit, not a run
    // that ends after "EVP_OpenFinal OK" with nothing said.
    fail(ENOMEM, "cannot write " + path_ + ": " + std::strerror(ENOMEM));
  }
}

void PayloadFile::discard() {
  bytes_.discard();
  struct stat found {};
  if (::lstat(path_.c_str(), &found) == 0 && found.st_dev == dev_ && found.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

}  // namespace t42::updater
