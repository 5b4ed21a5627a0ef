#include "operations.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "config.h"
#include "exit_status.h"
#include "support/file_io.h"
#include "support/json_text.h"
#include "support/resource.h"

namespace t42::update {
namespace {

constexpr const char *kBootIdPath = "/proc/sys/kernel/random/boot_id";

// A negative result means that the state could not be read; the reason is then in message, or in
// errno when message is empty.
int state_of(const Target &target, LibraryMessage &message) {
  return t42_install_state(target.root.c_str(), message.data(), LibraryMessage::size());
}

// Whether the state calls for writing: an operation with nothing to do
// leaves / as it is, so a boot on an idle unit never remounts it.
bool state_is(const Target &target, int wanted) {
  // An unreadable state counts as the wanted one: the window is then opened and the library call
  // that follows gives its own answer, instead of being met by a read-only /.
  LibraryMessage message;
  const int state = state_of(target, message);
  return state < 0 || state == wanted;
}

// The kernel's identity of this boot, or "" where it cannot be read.
std::string current_boot_id() {
  const UniqueFd fd(::open(kBootIdPath, O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd || !read_to_end(fd.get(), text)) return {};
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// An identity that no other run has: where the boot cannot be told, each
// run counts as a boot of its own, so that a release that never comes up
// is still rolled back after its boots rather than never.
std::string run_of_its_own() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return "unknown boot, run " + std::to_string(::getpid()) + "." + std::to_string(now.tv_sec) +
         "." + std::to_string(now.tv_nsec);
}

void tell(const char *line, void *context) { static_cast<const Log *>(context)->step(line); }

}  // namespace

// An empty buffer means the library left no report, so the text comes from the errno value that
// the caller passes in.
std::string LibraryMessage::text(int error) const {
  return text_[0] != '\0' ? std::string(text_) : error_text(error);
}

LibraryOptions::LibraryOptions(const Target &target) {
  options_.note = tell;
  options_.note_context = const_cast<Log *>(&target.log);
}

LibraryOptions &LibraryOptions::allow_downgrade(bool allow) {
  options_.allow_downgrade = allow ? 1 : 0;
  return *this;
}

LibraryOptions &LibraryOptions::recording_boot() {
  boot_id_ = current_boot_id();
  if (boot_id_.empty()) boot_id_ = run_of_its_own();
  options_.boot_id = boot_id_.c_str();
  return *this;
}

LibraryOptions &LibraryOptions::counting_boot(int boot_attempts) {
  boot_id_ = current_boot_id();
  if (boot_id_.empty()) {
    tell((std::string("cannot read ") + kBootIdPath + ": this run is taken for a boot of its own")
             .c_str(),
         options_.note_context);
    boot_id_ = run_of_its_own();
  }
  options_.boot_id = boot_id_.c_str();
  options_.boot_attempts = boot_attempts;
  return *this;
}

int install_failure_status(int error) {
  switch (error) {
    case EBUSY:
      return kBusy;
    case EDOM:
      return kOlderRelease;
    case ENOTRECOVERABLE:
      return kNeitherRelease;
    default:
      return kNotInstalled;
  }
}

// The window's destructor would also remount /, but it cannot change a status already returned, so
// the commands return through here once the window is open.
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
                    " was interrupted; run t42-update recover or rollback first");
    return kBusy;
  }
  return kDone;
}

int run_install(const Target &target, const std::string &archive, bool allow_downgrade) {
  if (const int refused = refuse_unless_idle(target); refused != kDone) return refused;
  const UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    target.log.step("install failed: " + archive + ": " + error_text(errno));
    return kNotInstalled;
  }
  target.log.step("installing " + archive + " into " + target.root);
  WriteWindow window(target.system_root, target.log, target.remounts);
  if (!window.open()) return kRootNotWritable;
  LibraryMessage message;
  LibraryOptions options(target);
  options.allow_downgrade(allow_downgrade).recording_boot();
  int status = kDone;
  if (t42_install_fd_with(target.root.c_str(), fd.get(), options.get(), message.data(),
                          LibraryMessage::size()) != 0) {
    const int error = errno;
    target.log.step("install failed: " + message.text(error));
    status = install_failure_status(error);
  } else {
    target.log.step("release installed, uncommitted");
  }
  return close_window(window, status);
}

int run_recover(const Target &target, bool boot) {
  const bool work = state_is(target, T42_INSTALL_INTERRUPTED) ||
                    (boot && state_is(target, T42_INSTALL_UNCOMMITTED));
  WriteWindow window(target.system_root && work, target.log, target.remounts);
  if (!window.open()) return kRootNotWritable;
  LibraryMessage message;
  LibraryOptions options(target);
  if (boot) {
    options.counting_boot(
        read_root_update_config(target.root, target.system_root, target.log).boot_attempts);
  }
  const int state = t42_install_recover_with(target.root.c_str(), options.get(), message.data(),
                                             LibraryMessage::size());
  int status = kDone;
  if (state < 0) {
    const int error = errno;
    target.log.step("recovery failed: " + message.text(error));
    status = error == EBADMSG           ? kRecordsDamaged
             : error == ENOTRECOVERABLE ? kNeitherRelease
                                        : kNotRecovered;
  } else if (message.data()[0] == '\0') {
    target.log.detail(std::string("nothing to recover: ") + t42_install_state_name(state));
  } else {
    // The library says what recovery took: the install discarded, completed
    // or rolled back, a cut commit or rollback completed, a release rolled
    // back after too many boots.
    target.log.step(std::string("recovered: ") + message.data());
  }
  return close_window(window, status);
}

namespace {

// What commit and rollback share: / writable only when there is a release to
// finish, and the library's answer told.
struct Finish {
  int (*operation)(const char *, const t42_install_options *, char *, size_t);
  const char *verb;     // "commit", "roll back"
  const char *failure;  // "commit failed", "rollback failed"
  const char *done;
  int failed_status;
  bool from_interrupted;  // also works on an interrupted root
};

int run_finish(const Target &target, const Finish &finish) {
  const bool work = state_is(target, T42_INSTALL_UNCOMMITTED) ||
                    (finish.from_interrupted && state_is(target, T42_INSTALL_INTERRUPTED));
  WriteWindow window(target.system_root && work, target.log, target.remounts);
  if (!window.open()) return kRootNotWritable;
  LibraryMessage message;
  const LibraryOptions options(target);
  int status = kDone;
  if (finish.operation(target.root.c_str(), options.get(), message.data(),
                       LibraryMessage::size()) != 0) {
    const int error = errno;
    target.log.step(error == ENOENT
                        ? std::string("nothing to ") + finish.verb + ": " + message.text(error)
                        : std::string(finish.failure) + ": " + message.text(error));
    status = error == EBADMSG ? kRecordsDamaged : finish.failed_status;
  } else {
    target.log.step(finish.done);
    // A last sync that failed once the work was done.
    if (message.data()[0] != '\0') target.log.step(message.data());
  }
  return close_window(window, status);
}

int commit_with(const char *root, const t42_install_options *, char *message, size_t size) {
  return t42_install_commit(root, message, size);
}

void put_release(std::string &out, const t42_install_release &release) {
  if (release.known == 0) {
    out += "null";
    return;
  }
  out += "{\"name\": ";
  out += json_string(release.name);
  out += ", \"version\": ";
  out += json_string(release.version);
  out += '}';
}

bool print(const std::string &text) {
  return std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
}

}  // namespace

int run_commit(const Target &target) {
  return run_finish(
      target, {commit_with, "commit", "commit failed", "release committed", kNotCommitted, false});
}

int run_rollback(const Target &target) {
  return run_finish(target,
                    {t42_install_rollback_with, "roll back", "rollback failed",
                     "release rolled back, the previous release is back", kNotRolledBack, true});
}

int run_status(const Target &target, bool json) {
  LibraryMessage message;
  t42_install_status status{};
  const int result = json ? t42_install_get_status(target.root.c_str(), &status, message.data(),
                                                   LibraryMessage::size())
                          : (status.state = state_of(target, message));
  const char *name = result < 0 ? nullptr : t42_install_state_name(status.state);
  if (name == nullptr) {
    const int error = errno;
    target.log.detail("cannot read the update state of " + target.root + ": " +
                      message.text(error));
    return error == EBADMSG ? kRecordsDamaged : kNoState;
  }
  if (!json) return print(std::string(name) + "\n") ? kDone : kNoState;
  std::string out = "{\"state\": \"";
  out += name;
  out += "\", \"release\": ";
  put_release(out, status.release);
  out += ", \"previous\": ";
  put_release(out, status.previous);
  out += ", \"boots\": " + std::to_string(status.boots);
  const UpdateConfig config = read_root_update_config(target.root, target.system_root, target.log);
  out += ", \"boot_attempts\": " + std::to_string(config.boot_attempts);
  out += "}\n";
  return print(out) ? kDone : kNoState;
}

namespace {

struct Differences {
  bool json = false;
  std::string out;
  std::size_t count = 0;
};

void differs(const char *path, const char *what, void *context) {
  auto &differences = *static_cast<Differences *>(context);
  if (differences.json) {
    if (differences.count > 0) differences.out += ", ";
    differences.out += "{\"path\": ";
    differences.out += json_string(path);
    differences.out += ", \"what\": \"";
    differences.out += what;
    differences.out += "\"}";
  } else {
    differences.out += path;
    differences.out += ": ";
    differences.out += what;
    differences.out += '\n';
    // Lines go out as they come: a large tree takes a while.
    print(differences.out);
    differences.out.clear();
  }
  ++differences.count;
}

}  // namespace

int run_verify(const Target &target, bool json) {
  LibraryMessage message;
  Differences differences;
  differences.json = json;
  const int count = t42_install_verify(target.root.c_str(), differs, &differences, message.data(),
                                       LibraryMessage::size());
  if (count < 0) {
    const int error = errno;
    target.log.detail("cannot verify " + target.root + ": " + message.text(error));
    return error == EBADMSG ? kRecordsDamaged : kNoState;
  }
  if (json) {
    const std::string out = std::string("{\"same\": ") + (count == 0 ? "true" : "false") +
                            ", \"differences\": [" + differences.out + "]}\n";
    if (!print(out)) return kNoState;
  }
  return count == 0 ? kDone : kTreeDiffers;
}

}  // namespace t42::update
