#include "placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "exit_status.h"
#include "support/resource.h"

namespace t42::update {
namespace {

constexpr std::size_t kCopyBuffer = std::size_t{64} << 10;
constexpr mode_t kOthersMayWrite = S_IWGRP | S_IWOTH;

bool same_file(const struct stat &a, const struct stat &b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string folder_of(const std::string &path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The package is root's alone and nobody else can have changed it through a
// name or a descriptor of their own: moving it is as good as copying.
bool may_move(const std::string &package, const struct stat &opened, dev_t folder_device) {
  struct stat named {};
  return S_ISREG(opened.st_mode) && opened.st_uid == 0 && opened.st_nlink == 1 &&
         (opened.st_mode & kOthersMayWrite) == 0 && opened.st_dev == folder_device &&
         ::lstat(package.c_str(), &named) == 0 && same_file(named, opened);
}

bool write_all(int fd, const unsigned char *data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Copies from source into a fresh 0600 file beside target, then renames it
// over target, so that target is never a partial copy.
bool copy_into_place(int source, const std::string &target, int &error) {
  std::string aside = folder_of(target) + "/.t42-update-package.XXXXXX";
  UniqueFd out(::mkostemp(aside.data(), O_CLOEXEC));
  if (!out) {
    error = errno;
    return false;
  }
  std::vector<unsigned char> buffer(kCopyBuffer);
  bool ok = ::lseek(source, 0, SEEK_SET) == 0;
  while (ok) {
    const ssize_t got = ::read(source, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    ok = write_all(out.get(), buffer.data(), static_cast<std::size_t>(got));
  }
  ok = ok && out.close() == 0 && ::rename(aside.c_str(), target.c_str()) == 0;
  if (!ok) {
    error = errno;
    ::unlink(aside.c_str());
  }
  return ok;
}

}  // namespace

int place_package(const std::string &package, const std::string &package_path, const Log &log,
                  Placed &placed) {
  const UniqueFd source(::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat opened {};
  if (!source || ::fstat(source.get(), &opened) != 0) {
    log.step("cannot open " + package + ": " + error_text(errno));
    return kNotPlaced;
  }
  if (!S_ISREG(opened.st_mode)) {
    log.step(package + " is not a regular file");
    return kNotPlaced;
  }
  struct stat there {};
  if ((::lstat(package_path.c_str(), &there) == 0 && same_file(there, opened)) ||
      (::stat(package_path.c_str(), &there) == 0 && same_file(there, opened))) {
    log.step("refused: " + package + " is the unpacker's own " + package_path +
             "; download the package elsewhere");
    return kUsage;
  }
  struct stat folder {};
  if (::stat(folder_of(package_path).c_str(), &folder) != 0) {
    log.step("cannot reach " + folder_of(package_path) + ": " + error_text(errno));
    return kNotPlaced;
  }

  if (may_move(package, opened, folder.st_dev) &&
      ::rename(package.c_str(), package_path.c_str()) == 0) {
    // The name moved may not be the file checked, if the folder of PACKAGE
    // let someone swap it in between.
    struct stat moved {};
    if (::lstat(package_path.c_str(), &moved) != 0 || !same_file(moved, opened)) {
      ::unlink(package_path.c_str());
      log.step(package + " changed while it was moved to " + package_path);
      return kNotPlaced;
    }
    if (::fchmod(source.get(), S_IRUSR | S_IWUSR) != 0) {
      log.step("cannot make " + package_path + " root's alone: " + error_text(errno));
      ::unlink(package_path.c_str());
      return kNotPlaced;
    }
    placed = Placed::kMoved;
    log.detail("moved " + package + " to " + package_path);
    return kDone;
  }

  int error = 0;
  if (!copy_into_place(source.get(), package_path, error)) {
    log.step("cannot copy " + package + " to " + package_path + ": " + error_text(error));
    return kNotPlaced;
  }
  placed = Placed::kCopied;
  log.detail("copied " + package + " to " + package_path);
  return kDone;
}

}  // namespace t42::update
