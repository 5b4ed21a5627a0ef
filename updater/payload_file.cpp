#include "payload_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "c_boundary.h"
#include "resource.h"

namespace t42::updater {

namespace {

constexpr int kNameAttempts = 16;
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kCreateMode = 0666;  // as fopen(path, "w"), less the umask

// Makes an empty file of the run's own at path and gives its identity, or
// nullopt with errno and the path as it was.
std::optional<struct stat> put_empty_file(const std::string &path) {
  struct stat made {};
  UniqueFd fd(::open(path.c_str(), kCreateFlags, kCreateMode));
  if (fd) {
    if (::fstat(fd.get(), &made) == 0) return made;
    const int error = errno;
    ::unlink(path.c_str());  // only just made, and ours: nobody else can remove it
    errno = error;
    return std::nullopt;
  }
  if (errno != EEXIST) return std::nullopt;

  // Something stands there: the empty file is made aside and renamed over it.
  std::string hidden;
  for (int attempt = 0; attempt < kNameAttempts && !fd; ++attempt) {
    hidden = package::hidden_name_beside(path);
    fd.reset(::open(hidden.c_str(), kCreateFlags, kCreateMode));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return std::nullopt;
  if (::fstat(fd.get(), &made) == 0 && ::rename(hidden.c_str(), path.c_str()) == 0) return made;
  const int error = errno;
  ::unlink(hidden.c_str());
  errno = error;
  return std::nullopt;
}

}  // namespace

std::optional<PayloadFile> PayloadFile::create(const char *path) {
  std::string owned(path);  // before anything is made that a failure would strand
  auto bytes = package::ReplacementFile::create(owned);
  if (!bytes) return std::nullopt;
  const auto empty = put_empty_file(owned);
  if (!empty) return std::nullopt;
  return PayloadFile(std::move(owned), std::move(*bytes), empty->st_dev, empty->st_ino);
}

bool PayloadFile::write(const unsigned char *data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(bytes_.fd(), data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool PayloadFile::commit() {
  // The empty file stays at the path until the bytes replace it: the
  // replacement file, finding the path taken, names them aside and renames
  // them over it.
  // Memory for a name that cannot be had is a failed commit (ENOMEM), not a
  // run that ends after "EVP_OpenFinal OK" with nothing said.
  return c_boundary(false, [this] { return bytes_.commit(false); });
}

void PayloadFile::discard() {
  bytes_.discard();
  struct stat found {};
  if (::lstat(path_.c_str(), &found) == 0 && found.st_dev == dev_ && found.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

}  // namespace t42::updater
