#include "root.h"

#include <sys/stat.h>

#include <cerrno>

#include <t42/utils.h>

namespace t42::update {

bool is_system_root(const std::string &root) noexcept {
  struct stat tree {};
  struct stat slash {};
  return ::stat(root.c_str(), &tree) == 0 && ::stat("/", &slash) == 0 &&
         tree.st_dev == slash.st_dev && tree.st_ino == slash.st_ino;
}

Remounts system_remounts() noexcept { return {mount_rootfs_rw, mount_rootfs_ro}; }

WriteWindow::~WriteWindow() {
  if (writable_) close();
}

bool WriteWindow::open() {
  if (!system_root_) return true;
  if (remounts_.read_write() != 0) {
    log_.step("cannot remount / read-write: " + error_text(errno));
    return false;
  }
  writable_ = true;
  log_.step("/ is read-write");
  return true;
}

bool WriteWindow::close() {
  if (!writable_) return true;
  writable_ = false;
  if (remounts_.read_only() != 0) {
    // The update itself is durable (synced at its commit point); what keeps
    // / writable is usually a replaced program that still runs.
    log_.step("cannot remount / read-only, it stays writable: " + error_text(errno) +
              "; restart the services whose programs the update replaced, or reboot the unit");
    return false;
  }
  log_.step("/ is read-only");
  return true;
}

}  // namespace t42::update
