// The tree being updated: whether it is the system's own root, and the
// window in which that root is writable.
#pragma once

#include <string>

#include "log.h"

namespace t42::update {

// True when root names the system's own "/" (same device and inode), the one
// tree that the program remounts.
bool is_system_root(const std::string &root) noexcept;

// How / is remounted; tests give their own.
struct Remounts {
  int (*read_write)();
  int (*read_only)();
};
Remounts system_remounts() noexcept;

// / is read-write only between open() and close(). For any other tree both
// are no-ops that succeed.
class WriteWindow {
 public:
  WriteWindow(bool system_root, const Log &log, Remounts remounts = system_remounts()) noexcept
      : system_root_(system_root), log_(log), remounts_(remounts) {}
  WriteWindow(const WriteWindow &) = delete;
  WriteWindow &operator=(const WriteWindow &) = delete;
  // Puts / back read-only if close() was not reached, so that no path
  // leaves it writable; close() is the one that reports.
  ~WriteWindow();

  bool open();
  // False when / stays writable; the line says what the unit must do.
  bool close();

 private:
  bool system_root_;
  const Log &log_;
  Remounts remounts_;
  bool writable_ = false;
};

}  // namespace t42::update
