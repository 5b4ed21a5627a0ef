// The program's lines: every one to standard error as "t42-update: ...", and
// the steps also to the kernel log when the program updates the system's own
// root (a tree elsewhere belongs to a test or an image builder, whose
// machine's kernel log is not the unit's).
#pragma once

#include <string>
#include <string_view>

namespace t42::update {

class Log {
 public:
  explicit Log(bool kernel_log) noexcept : kernel_log_(kernel_log) {}

  // A step: standard error and the kernel log.
  void step(std::string_view text) const;
  // A detail: standard error only.
  void detail(std::string_view text) const;

 private:
  bool kernel_log_;
};

// strerror(errno), for messages.
std::string error_text(int error);

}  // namespace t42::update
