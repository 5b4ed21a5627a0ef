#include "package_reclaim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace t42::updater {

namespace {

// Holes punched in a file show under every name it has: another name (a hard
// link, made by whoever can write the folder) would have its data zeroed.
bool has_one_name(const struct stat &file) { return file.st_nlink == 1; }

}  // namespace

PackageReclaimer::PackageReclaimer(const char *path, int read_fd) {
  struct stat read_stat {};
  if (::fstat(read_fd, &read_stat) != 0 || !S_ISREG(read_stat.st_mode) ||
      !has_one_name(read_stat)) {
    return;
  }
  // Punching holes needs a descriptor open for writing. The package is read
  // through a read-only one as ever, so that a package that cannot be
  // written still unpacks; this second one must reach the same file.
  // O_NONBLOCK: should a FIFO have taken the name meanwhile, the open
  // neither waits for a reader nor becomes a writer that hides the end.
  UniqueFd fd(::open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat write_stat {};
  if (!fd || ::fstat(fd.get(), &write_stat) != 0 || write_stat.st_dev != read_stat.st_dev ||
      write_stat.st_ino != read_stat.st_ino) {
    return;
  }
  if (const long page = ::sysconf(_SC_PAGESIZE); page > 0) page_ = page;
  fd_ = std::move(fd);
}

void PackageReclaimer::release_before(off_t consumed) noexcept {
  if (!fd_) return;
  const off_t end = consumed - consumed % page_;
  if (end <= released_) return;
  // A name added meanwhile would lose its data all the same.
  struct stat now {};
  if (::fstat(fd_.get(), &now) != 0 || !has_one_name(now) ||
      ::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, released_,
                  end - released_) != 0) {
    fd_.reset();
    return;
  }
  released_ = end;
}

}  // namespace t42::updater
