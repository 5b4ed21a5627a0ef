// Gives the package's memory back while it is read. On the unit the package
// lies on a tmpfs, in RAM, next to the payload being written: releasing the
// part already consumed keeps a run near the size of one of them instead of
// both. Only for a program that deletes the package after the run anyway: a
// package with holes punched in it can no longer be unpacked.
#pragma once

#include <sys/types.h>

#include "support/resource.h"

namespace t42::updater {

class PackageReclaimer {
 public:
  // Reclaims the package read through read_fd, which was opened from path.
  // Inert unless path still names that same regular file, path is its only
  // name, and it can be opened for writing.
  PackageReclaimer(const char *path, int read_fd);

  // Releases the whole pages below consumed (bytes from the start of the
  // file), unless the file has gained another name. A file system that cannot release (UBIFS
  // answers EOPNOTSUPP), or any other failure, ends the reclaiming quietly: it changes nothing the
  // run reports.
  void release_before(off_t consumed) noexcept;

 private:
  UniqueFd fd_;
  off_t released_ = 0;
  off_t page_ = 4096;
};

}  // namespace t42::updater
