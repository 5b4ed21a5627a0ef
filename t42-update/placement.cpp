#include "placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "exit_status.h"
#include "support/file_io.h"
#include "support/path_text.h"
#include "support/replacement_file.h"
#include "support/resource.h"

namespace t42::update {
namespace {

constexpr std::size_t kCopyBuffer = std::size_t{64} << 10;
constexpr mode_t kOthersMayWrite = S_IWGRP | S_IWOTH;

// Inode numbers repeat between file systems, so the device has to match as well.
bool same_file(const struct stat &a, const struct stat &b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The package is root's alone and nobody else can have changed it through a
// name or a descriptor of their own: moving it is as good as copying.
bool may_move(const std::string &package, const struct stat &opened, dev_t folder_device) {
  struct stat named {};
  // lstat does not follow links, so a package named through a symbolic link shows the link's own
  // inode, fails same_file and is copied. The device must match because rename cannot cross file
  // systems.
  return S_ISREG(opened.st_mode) && opened.st_uid == 0 && opened.st_nlink == 1 &&
         (opened.st_mode & kOthersMayWrite) == 0 && opened.st_dev == folder_device &&
         ::lstat(package.c_str(), &named) == 0 && same_file(named, opened);
}

// Copies from source into a new 0600 file beside target (replacement_file.h),
// which then takes target's place, so that target is never a partial copy.
bool copy_into_place(int source, const std::string &target, int &error) {
  ReplacementFile out = ReplacementFile::at(AT_FDCWD, target, {.mode = S_IRUSR | S_IWUSR});
  std::vector<unsigned char> buffer(kCopyBuffer);
  bool ok = out && ::lseek(source, 0, SEEK_SET) == 0;
  std::size_t got = buffer.size();
  while (ok && got == buffer.size()) {
    const ssize_t count = read_all(source, buffer.data(), buffer.size());
    ok = count >= 0 && write_all(out.fd(), buffer.data(), static_cast<std::size_t>(count));
    got = static_cast<std::size_t>(count);
  }
  ok = ok && out.commit() == ReplacementFile::Step::kNone;
  if (!ok) error = errno;
  return ok;
}

}  // namespace

int place_package(const std::string &package, const std::string &package_path, const Log &log,
                  Placed &placed) {
  // With O_NONBLOCK, opening a fifo returns at once instead of waiting for a writer; the type
  // check below then turns it away.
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
  // lstat finds the package lying at package_path itself; stat also finds it when package_path is
  // a symbolic link that leads to it.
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

  // A rename that fails is not reported: control falls through to the copy, which needs only the
  // open descriptor.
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
    // A moved file keeps its old mode, for example 0644, so it is brought to the 0600 that a copy
    // gets. Going through the descriptor changes the file that was checked, not whatever bears the
    // name now.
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
