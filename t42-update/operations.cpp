#include "operations.h"

#include <cerrno>
#include <cstdio>

#include <t42/install.h>
#include "exit_status.h"

namespace t42::update {
namespace {

int state_of(const Target &target, LibraryMessage &message) {
  return t42_install_state(target.root.c_str(), message.data(), LibraryMessage::size());
}

// Whether the state calls for writing: an operation with nothing to do
// leaves / as it is, so a boot on an idle unit never remounts it.
bool state_is(const Target &target, int wanted) {
  LibraryMessage message;
  const int state = state_of(target, message);
  return state < 0 || state == wanted;
}

}  // namespace

std::string LibraryMessage::text(int error) const {
  return text_[0] != '\0' ? std::string(text_) : error_text(error);
}

int close_window(WriteWindow &window, int status) {
  return window.close() ? status : kRootStaysWritable;
}

int refuse_unless_idle(const Target &target) {
  LibraryMessage message;
  const int state = state_of(target, message);
  if (state < 0) {
    target.log.step("cannot read the update state of " + target.root + ": " + message.text(errno));
    return kNoState;
  }
  if (state == T42_INSTALL_UNCOMMITTED) {
    target.log.step("refused: " + target.root +
                    " holds an uncommitted release; commit or roll it back first");
    return kBusy;
  }
  if (state == T42_INSTALL_INTERRUPTED) {
    target.log.step("refused: an install into " + target.root +
                    " was interrupted; run t42-update recover first");
    return kBusy;
  }
  return kDone;
}

int run_install(const Target &target, const std::string &archive) {
  if (const int refused = refuse_unless_idle(target); refused != kDone) return refused;
  target.log.step("installing " + archive + " into " + target.root);
  WriteWindow window(target.system_root, target.log, target.remounts);
  if (!window.open()) return kRootNotWritable;
  LibraryMessage message;
  int status = kDone;
  if (t42_install_archive(target.root.c_str(), archive.c_str(), message.data(),
                          LibraryMessage::size()) != 0) {
    const int error = errno;
    target.log.step("install failed: " + message.text(error));
    status = error == EBUSY ? kBusy : kNotInstalled;
  } else {
    target.log.step("release installed, uncommitted");
  }
  return close_window(window, status);
}

int run_recover(const Target &target) {
  const bool work = state_is(target, T42_INSTALL_INTERRUPTED);
  WriteWindow window(target.system_root && work, target.log, target.remounts);
  if (!window.open()) return kRootNotWritable;
  LibraryMessage message;
  const int state =
      t42_install_recover(target.root.c_str(), message.data(), LibraryMessage::size());
  int status = kDone;
  if (state < 0) {
    const int error = errno;
    target.log.step("recovery failed: " + message.text(error));
    status = error == EBADMSG ? kRecordsDamaged : kNotRecovered;
  } else if (!work || message.data()[0] == '\0') {
    target.log.detail(std::string("nothing to recover: ") + t42_install_state_name(state));
  } else {
    // The library says what recovery took: the install discarded or
    // completed, or a cut commit or rollback completed.
    target.log.step(std::string("recovered: ") + message.data());
  }
  return close_window(window, status);
}

namespace {

// What commit and rollback share: / writable only when there is a release to
// finish, and the library's answer told.
struct Finish {
  int (*operation)(const char *, char *, size_t);
  const char *verb;     // "commit", "roll back"
  const char *failure;  // "commit failed", "rollback failed"
  const char *done;
  int failed_status;
};

int run_finish(const Target &target, const Finish &finish) {
  WriteWindow window(target.system_root && state_is(target, T42_INSTALL_UNCOMMITTED), target.log,
                     target.remounts);
  if (!window.open()) return kRootNotWritable;
  LibraryMessage message;
  int status = kDone;
  if (finish.operation(target.root.c_str(), message.data(), LibraryMessage::size()) != 0) {
    const int error = errno;
    target.log.step(error == ENOENT
                        ? std::string("nothing to ") + finish.verb + ": " + message.text(error)
                        : std::string(finish.failure) + ": " + message.text(error));
    status = error == EBADMSG ? kRecordsDamaged : finish.failed_status;
  } else {
    target.log.step(finish.done);
  }
  return close_window(window, status);
}

}  // namespace

int run_commit(const Target &target) {
  return run_finish(
      target, {t42_install_commit, "commit", "commit failed", "release committed", kNotCommitted});
}

int run_rollback(const Target &target) {
  return run_finish(target, {t42_install_rollback, "roll back", "rollback failed",
                             "release rolled back, the previous release is back", kNotRolledBack});
}

int run_status(const Target &target) {
  LibraryMessage message;
  const int state = state_of(target, message);
  const char *name = state < 0 ? nullptr : t42_install_state_name(state);
  if (name == nullptr) {
    target.log.detail("cannot read the update state of " + target.root + ": " +
                      message.text(errno));
    return kNoState;
  }
  std::printf("%s\n", name);
  return std::fflush(stdout) == 0 ? kDone : kNoState;
}

}  // namespace t42::update
