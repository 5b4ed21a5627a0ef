// The C interface: each function runs its transaction step inside the C
// boundary and turns an Error into -1, errno and the caller's message.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <t42/install.h>
#include "folders.h"
#include "journal.h"
#include "paths.h"
#include "plan.h"
#include "staging.h"
#include "support/c_boundary.h"
#include "support/error.h"
#include "support/resource.h"
#include "switch.h"
#include "workspace.h"

namespace t42::install {

namespace {

void set_message(char *message, std::size_t size, const std::string &text) {
  if (message == nullptr || size == 0) return;
  const std::size_t length = text.size() < size ? text.size() : size - 1;
  std::memcpy(message, text.data(), length);
  message[length] = '\0';
}

template <typename Body>
int guarded(const char *root, char *message, std::size_t message_size, Body &&body) noexcept {
  set_message(message, message_size, "");
  const int result = t42::c_boundary(-1, [&]() -> int {
    try {
      if (root == nullptr) fail(EINVAL, "no root folder given");
      return body();
    } catch (const Error &error) {
      set_message(message, message_size, error.message);
      errno = error.code;
      return -1;
    }
  });
  if (result < 0 && message != nullptr && message_size > 0 && message[0] == '\0') {
    const int error = errno;
    set_message(message, message_size,
                std::string(root != nullptr ? root : "") + ": " + std::strerror(error));
    errno = error;
  }
  return result;
}

const char *state_word(int state) {
  return state == T42_INSTALL_UNCOMMITTED
             ? "holds an uncommitted release: commit or roll it back first"
             : "holds an interrupted install: recover it first";
}

// Checks every entry of the archive at fd (read from its current position,
// which is then restored for the second read).
Plan plan_archive(Workspace &workspace, int fd) {
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  if (start < 0) fail_errno("the archive: lseek (it must be a file, read twice)");
  Plan plan = make_plan(workspace.root(), workspace.root_shown(), fd);
  if (::lseek(fd, start, SEEK_SET) < 0) fail_errno("the archive: lseek");
  return plan;
}

int install(const char *root, int fd) {
  Workspace workspace(root);
  // A root that is not idle is refused before anything is made on it; the
  // check is made again under the lock, where it counts.
  const bool had_state = workspace.open_state(false);
  if (had_state) {
    const int state = workspace.recorded_state();
    if (state != T42_INSTALL_IDLE) fail(EBUSY, workspace.root_shown() + ": " + state_word(state));
  }
  // The lock comes before the plan: what the plan finds on the root is what
  // no other install, commit or rollback can change until this one ends.
  workspace.make_state();
  workspace.lock();
  const int state = workspace.recorded_state();
  if (state != T42_INSTALL_IDLE) fail(EBUSY, workspace.root_shown() + ": " + state_word(state));
  // The archive is read twice: once to check every entry before anything
  // is written, once to stage the data.
  Plan plan;
  try {
    plan = plan_archive(workspace, fd);
  } catch (const Error &) {
    // A refused archive leaves the root as it was, without the state folder
    // that only the lock needed; the refusal is what the caller hears.
    if (!had_state) {
      try {
        workspace.remove_state();
      } catch (const Error &) {
      }
    }
    throw;
  }
  workspace.open_staging(plan.journal.file_systems, true);
  // Whatever an idle root's staging folders hold is left over from a cut
  // before the records were written.
  workspace.clear_staging();
  write_durably(workspace.state(), kBeginFile, encode_begin(plan.journal.file_systems),
                workspace.state_shown());
  Journal journal;
  try {
    journal = stage(workspace, plan, fd);
    // The commit point: from here on recovery completes the install.
    write_durably(workspace.state(), kJournalFile, encode_journal(journal),
                  workspace.state_shown());
  } catch (const Error &) {
    // Nothing on the root has changed yet: the old release stays.
    try {
      workspace.finish();
    } catch (const Error &) {
    }
    throw;
  }
  switch_forward(workspace, journal);
  create_marker(workspace.state(), kInstalledMarker, workspace.state_shown());
  return 0;
}

// Opens the state of a root that must hold an uncommitted release.
Journal open_uncommitted(Workspace &workspace, const char *operation) {
  if (!workspace.open_state(false)) {
    fail(ENOENT, workspace.root_shown() + ": no uncommitted release to " + operation);
  }
  workspace.lock();
  const int state = workspace.recorded_state();
  if (state == T42_INSTALL_IDLE)
    fail(ENOENT, workspace.root_shown() + ": no uncommitted release to " + operation);
  if (state == T42_INSTALL_INTERRUPTED) {
    fail(ENOENT, workspace.root_shown() +
                     ": an interrupted install, not an uncommitted release: recover it first");
  }
  Journal journal =
      decode_journal(workspace.read(kJournalFile), workspace.state_shown() + "/" + kJournalFile);
  workspace.open_staging(journal.file_systems, false);
  return journal;
}

// What recover did, in words for whoever runs it.
constexpr const char *kDiscarded = "the interrupted install was discarded, the old release stays";
constexpr const char *kCompleted = "the interrupted install was completed, uncommitted";
constexpr const char *kCommitCompleted =
    "the interrupted commit was completed, the new release is final";
constexpr const char *kRollbackCompleted =
    "the interrupted rollback was completed, the previous release is back";

// What a commit's or rollback's marker says was under way, or null.
const char *marked_finish(const Workspace &workspace) {
  if (workspace.has(kCommittingMarker)) return kCommitCompleted;
  if (workspace.has(kRollingBackMarker)) return kRollbackCompleted;
  return nullptr;
}

// Brings the root back to one whole release; done says what that took, and
// stays empty where there was nothing to do.
int recover(const char *root, std::string &done) {
  Workspace workspace(root);
  if (!workspace.open_state(false)) return T42_INSTALL_IDLE;
  workspace.lock();
  if (!workspace.has(kBeginFile)) {
    // Cut while the begin record was written, before anything was staged
    // (only that record's temporary file can be left), or after a commit or
    // rollback had dropped it (only their markers can be left).
    if (const char *finished = marked_finish(workspace)) done = finished;
    workspace.open_staging({""}, false);
    workspace.finish();
    return T42_INSTALL_IDLE;
  }
  const std::vector<std::string> tops =
      decode_begin(workspace.read(kBeginFile), workspace.state_shown() + "/" + kBeginFile);
  if (!workspace.has(kJournalFile)) {
    // Cut before the commit point, or at the end of a commit or rollback
    // whose journal was already gone: the tree is whole, the staging goes.
    const char *finished = marked_finish(workspace);
    done = finished != nullptr ? finished : kDiscarded;
    workspace.open_staging(tops, false);
    workspace.finish();
    return T42_INSTALL_IDLE;
  }
  const Journal journal =
      decode_journal(workspace.read(kJournalFile), workspace.state_shown() + "/" + kJournalFile);
  workspace.open_staging(journal.file_systems, false);
  if (workspace.has(kCommittingMarker)) {
    workspace.finish();
    done = kCommitCompleted;
    return T42_INSTALL_IDLE;
  }
  if (workspace.has(kRollingBackMarker)) {
    roll_back(workspace, journal);
    workspace.finish();
    done = kRollbackCompleted;
    return T42_INSTALL_IDLE;
  }
  if (!workspace.has(kInstalledMarker)) {
    switch_forward(workspace, journal);
    create_marker(workspace.state(), kInstalledMarker, workspace.state_shown());
    done = kCompleted;
  }
  return T42_INSTALL_UNCOMMITTED;
}

int commit(const char *root) {
  Workspace workspace(root);
  open_uncommitted(workspace, "commit");
  create_marker(workspace.state(), kCommittingMarker, workspace.state_shown());
  workspace.finish();
  return 0;
}

int rollback(const char *root) {
  Workspace workspace(root);
  const Journal journal = open_uncommitted(workspace, "roll back");
  create_marker(workspace.state(), kRollingBackMarker, workspace.state_shown());
  roll_back(workspace, journal);
  workspace.finish();
  return 0;
}

int state(const char *root) {
  Workspace workspace(root);
  if (!workspace.open_state(false)) return T42_INSTALL_IDLE;
  return workspace.recorded_state();
}

}  // namespace

}  // namespace t42::install

namespace ti = t42::install;

extern "C" {

int t42_install_state(const char *root, char *message, size_t message_size) {
  return ti::guarded(root, message, message_size, [&] { return ti::state(root); });
}

const char *t42_install_state_name(int state) {
  switch (state) {
    case T42_INSTALL_IDLE:
      return "idle";
    case T42_INSTALL_UNCOMMITTED:
      return "uncommitted";
    case T42_INSTALL_INTERRUPTED:
      return "interrupted";
    default:
      return nullptr;
  }
}

int t42_install_archive(const char *root, const char *archive_path, char *message,
                        size_t message_size) {
  return ti::guarded(root, message, message_size, [&] {
    if (archive_path == nullptr) t42::fail(EINVAL, "no archive given");
    t42::UniqueFd fd(::open(archive_path, O_RDONLY | O_CLOEXEC));
    if (!fd) t42::fail_errno(ti::printable(archive_path) + ": open");
    return ti::install(root, fd.get());
  });
}

int t42_install_fd(const char *root, int fd, char *message, size_t message_size) {
  return ti::guarded(root, message, message_size, [&] { return ti::install(root, fd); });
}

int t42_install_recover(const char *root, char *message, size_t message_size) {
  return ti::guarded(root, message, message_size, [&] {
    std::string done;
    const int state = ti::recover(root, done);
    ti::set_message(message, message_size, done);
    return state;
  });
}

int t42_install_commit(const char *root, char *message, size_t message_size) {
  return ti::guarded(root, message, message_size, [&] { return ti::commit(root); });
}

int t42_install_rollback(const char *root, char *message, size_t message_size) {
  return ti::guarded(root, message, message_size, [&] { return ti::rollback(root); });
}

}  // extern "C"
