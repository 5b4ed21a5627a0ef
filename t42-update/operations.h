// The install library's operations as commands of their own: install,
// recover, commit, rollback, status and verify.
#pragma once

#include <string>

#include <t42/install.h>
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

// The library's options for target: its notes become steps of the log.
// Holds what the options point to, so it outlives the call it is given to.
class LibraryOptions {
 public:
  explicit LibraryOptions(const Target &target);
  LibraryOptions &allow_downgrade(bool allow);
  // Records this boot (install), so that a later count leaves it out.
  LibraryOptions &recording_boot();
  // Counts this boot and allows boot_attempts boots without a commit
  // (recover --boot).
  LibraryOptions &counting_boot(int boot_attempts);
  [[nodiscard]] const t42_install_options *get() const { return &options_; }

 private:
  t42_install_options options_{};
  std::string boot_id_;
};

// The status for a failed install: kBusy, kOlderRelease, kNeitherRelease,
// or kNotInstalled.
int install_failure_status(int error);

// 0 when root is idle; otherwise says why nothing is done and returns kBusy
// (an uncommitted or interrupted release) or kNoState.
int refuse_unless_idle(const Target &target);

int run_install(const Target &target, const std::string &archive, bool allow_downgrade);
int run_recover(const Target &target, bool boot);
int run_commit(const Target &target);
int run_rollback(const Target &target);
// Prints the state's word on standard output, or with json the status
// object.
int run_status(const Target &target, bool json);
// Prints each difference from the installed release on standard output.
int run_verify(const Target &target, bool json);

// Closes the write window and gives the status to exit with: / left
// writable overrides every other outcome.
int close_window(WriteWindow &window, int status);

}  // namespace t42::update
