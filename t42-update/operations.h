// The install library's operations as commands of their own: install,
// recover, commit, rollback and status.
#pragma once

#include <string>

#include "log.h"
#include "root.h"

namespace t42::update {

struct Target {
  std::string root;
  bool system_root;
  const Log &log;
  Remounts remounts = system_remounts();
};

// The library's one-line report of its last failure, or errno's text.
class LibraryMessage {
 public:
  char *data() noexcept { return text_; }
  static constexpr std::size_t size() noexcept { return sizeof text_; }
  [[nodiscard]] std::string text(int error) const;

 private:
  char text_[1024] = "";
};

// 0 when root is idle; otherwise says why nothing is done and returns kBusy
// (an uncommitted or interrupted release) or kNoState.
int refuse_unless_idle(const Target &target);

int run_install(const Target &target, const std::string &archive);
int run_recover(const Target &target);
int run_commit(const Target &target);
int run_rollback(const Target &target);
// Prints the state's word on standard output.
int run_status(const Target &target);

// Closes the write window and gives the status to exit with: / left
// writable overrides every other outcome.
int close_window(WriteWindow &window, int status);

}  // namespace t42::update
