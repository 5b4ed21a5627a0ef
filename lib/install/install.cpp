// The C interface and the transactions: each function runs its steps inside
// the C boundary and turns an Error into -1, errno and the caller's message.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <t42/install.h>
#include "commit_point.h"
#include "folders.h"
#include "journal.h"
#include "manifest.h"
#include "paths.h"
#include "plan.h"
#include "release_info.h"
#include "staging.h"
#include "support/c_boundary.h"
#include "support/error.h"
#include "support/resource.h"
#include "switch.h"
#include "verify.h"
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

// The options of the C interface as the insides take them.
struct Settings {
  InstallOptions install;
  std::string boot_id;
  bool count_boot = false;
  int boot_attempts = 0;
};

Settings settings_of(const t42_install_options *options) {
  Settings settings;
  if (options == nullptr) return settings;
  if (options->note != nullptr) {
    const t42_install_note_fn note = options->note;
    void *context = options->note_context;
    settings.install.note = [note, context](const std::string &line) {
      note(line.c_str(), context);
    };
  }
  settings.install.allow_downgrade = options->allow_downgrade != 0;
  if (options->boot_id != nullptr) {
    settings.boot_id = options->boot_id;
    settings.count_boot = true;
  }
  settings.boot_attempts = options->boot_attempts;
  return settings;
}

const char *state_word(int state) {
  return state == T42_INSTALL_UNCOMMITTED
             ? "holds an uncommitted release: commit or roll it back first"
             : "holds an interrupted install: recover or roll it back first";
}

// What recover and rollback did, in words for whoever runs them.
constexpr const char *kDiscarded = "the interrupted install was discarded, the old release stays";
constexpr const char *kCompleted = "the interrupted install was completed, uncommitted";
constexpr const char *kCommitCompleted =
    "the interrupted commit was completed, the new release is final";
constexpr const char *kRollbackCompleted =
    "the interrupted rollback was completed, the previous release is back";
constexpr const char *kRolledBackInstead =
    "the interrupted install could not be completed and was rolled back, the old release stays";

void write_boots(const Workspace &workspace, const Boots &boots) {
  write_durably(workspace.state(), kBootsFile, encode_boots(boots), workspace.state_shown());
}

// Ends the transaction, telling a last sync that failed.
void finish(Workspace &workspace, const Notes &note) {
  const std::string unsynced = workspace.finish();
  if (!unsynced.empty() && note) note(unsynced);
}

// Rolls back what the journal names, the marker first so that a cut in it
// is completed as a rollback; then the transaction ends.
void roll_back_and_finish(Workspace &workspace, const Notes &note) {
  if (!workspace.has(kRollingBackMarker)) {
    create_marker(workspace.state(), kRollingBackMarker, workspace.state_shown());
  }
  roll_back(workspace, note);
  finish(workspace, note);
}

// After the commit point: the switch, or, when it fails, the way back. Only
// when both fail is the root left interrupted, and then ENOTRECOVERABLE
// names both causes; a rollback finishes the work once they are gone.
void complete_or_roll_back(Workspace &workspace, const Notes &note, const std::string &boot_id) {
  try {
    switch_forward(workspace, note);
    write_boots(workspace, {boot_id, 0});
    create_marker(workspace.state(), kInstalledMarker, workspace.state_shown());
    return;
  } catch (const Error &forward) {
    try {
      roll_back_and_finish(workspace, note);
    } catch (const Error &back) {
      fail(ENOTRECOVERABLE, forward.message + "; rolling back failed too: " + back.message +
                                "; once that is mended, t42-update rollback finishes the rollback");
    }
    throw Error{forward.code,
                forward.message + "; the install was rolled back, the old release stays"};
  }
}

// Checks every entry of the archive at fd (read from its current position,
// which is then restored for the second read).
Plan plan_archive(Workspace &workspace, int fd, const InstallOptions &options) {
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  if (start < 0) fail_errno("the archive: lseek (it must be a file, read twice)");
  Plan plan = make_plan(workspace, fd, options);
  if (::lseek(fd, start, SEEK_SET) < 0) fail_errno("the archive: lseek");
  return plan;
}

int install(const char *root, int fd, const Settings &settings) {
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
  {
    // The archive is read twice: once to check every entry before anything
    // is written, once to stage the data. The plan's memory goes before the
    // switch, which reads the journal.
    Plan plan;
    try {
      plan = plan_archive(workspace, fd, settings.install);
    } catch (const Error &) {
      // A refused archive leaves the root as it was, without the state
      // folder that only the lock needed; the refusal is what the caller
      // hears.
      if (!had_state) {
        try {
          workspace.remove_state();
        } catch (const Error &) {
        }
      }
      throw;
    }
    workspace.open_staging(plan.file_systems, true);
    // Whatever an idle root's staging folders hold is left over from a cut
    // before the records were written.
    workspace.clear_staging();
    write_durably(workspace.state(), kBeginFile, encode_begin(plan.file_systems),
                  workspace.state_shown());
    try {
      const Staged staged = stage(workspace, plan, fd, settings.install.note);
      check_targets_unchanged(workspace, plan);
      check_exchange(workspace);
      workspace.sync_all();
      // The commit point: from here on the install completes or rolls back.
      write_journal(workspace, plan, staged);
    } catch (const Error &) {
      // Nothing on the root has changed yet: the old release stays.
      try {
        workspace.finish();
      } catch (const Error &) {
      }
      throw;
    }
  }
  complete_or_roll_back(workspace, settings.install.note, settings.boot_id);
  return 0;
}

// Counts this boot of an uncommitted release; past the allowed boots, rolls
// it back. Returns the state afterwards.
int count_boot(Workspace &workspace, const Settings &settings, std::string &done) {
  Boots boots;
  if (const UniqueFd fd = workspace.open_record(kBootsFile, true)) {
    try {
      boots = decode_boots(fd.get(), workspace.record_shown(kBootsFile));
    } catch (const Error &error) {
      // A boot must never stop at the count: it starts again.
      if (settings.install.note) settings.install.note(error.message + ": the count starts again");
    }
  }
  if (boots.boot_id != settings.boot_id) {
    boots.boot_id = settings.boot_id;
    ++boots.count;
    write_boots(workspace, boots);
  }
  const auto allowed =
      static_cast<unsigned>(settings.boot_attempts > 0 ? settings.boot_attempts : 0);
  if (boots.count > allowed) {
    roll_back_and_finish(workspace, settings.install.note);
    done = "the uncommitted release was rolled back after " + std::to_string(boots.count) +
           " boots without a commit, the previous release is back";
    return T42_INSTALL_IDLE;
  }
  if (settings.install.note) {
    settings.install.note("boot " + std::to_string(boots.count) + " of the uncommitted release, " +
                          std::to_string(allowed) + " allowed before it is rolled back");
  }
  return T42_INSTALL_UNCOMMITTED;
}

// Brings the root back to one whole release; done says what that took, and
// stays empty where there was nothing to do.
int recover(const char *root, const Settings &settings, std::string &done) {
  Workspace workspace(root);
  if (!workspace.open_state(false)) return T42_INSTALL_IDLE;
  workspace.lock();
  const Notes &note = settings.install.note;
  if (!workspace.has(kBeginFile)) {
    // Cut while the begin record was written, before anything was staged
    // (only that record's temporary file can be left), or after a commit or
    // rollback had dropped it (only their markers can be left).
    if (workspace.has(kCommittingMarker)) done = kCommitCompleted;
    if (workspace.has(kRollingBackMarker)) done = kRollbackCompleted;
    workspace.open_staging({""}, false);
    finish(workspace, note);
    return T42_INSTALL_IDLE;
  }
  const std::vector<std::string> tops =
      decode_begin(workspace.open_record(kBeginFile).get(), workspace.record_shown(kBeginFile));
  if (!workspace.has(kJournalFile)) {
    // Cut before the commit point, or at the end of a commit or rollback
    // whose journal was already gone: the tree is whole, the staging goes.
    done = workspace.has(kCommittingMarker)    ? kCommitCompleted
           : workspace.has(kRollingBackMarker) ? kRollbackCompleted
                                               : kDiscarded;
    workspace.open_staging(tops, false);
    finish(workspace, note);
    return T42_INSTALL_IDLE;
  }
  const UniqueFd journal = workspace.open_record(kJournalFile);
  workspace.open_staging(journal_file_systems(journal.get(), workspace.record_shown(kJournalFile)),
                         false);
  if (workspace.has(kCommittingMarker)) {
    finish(workspace, note);
    done = kCommitCompleted;
    return T42_INSTALL_IDLE;
  }
  if (workspace.has(kRollingBackMarker)) {
    roll_back(workspace, note);
    finish(workspace, note);
    done = kRollbackCompleted;
    return T42_INSTALL_IDLE;
  }
  if (!workspace.has(kInstalledMarker)) {
    try {
      complete_or_roll_back(workspace, note, "");
    } catch (const Error &error) {
      if (error.code == ENOTRECOVERABLE) throw;
      if (note) note(error.message);
      done = kRolledBackInstead;
      return T42_INSTALL_IDLE;
    }
    done = kCompleted;
  }
  if (!settings.count_boot) return T42_INSTALL_UNCOMMITTED;
  std::string counted;
  const int state = count_boot(workspace, settings, counted);
  if (!counted.empty()) done = done.empty() ? counted : done + "; " + counted;
  return state;
}

// Opens the state of a root that must hold an uncommitted release.
void open_uncommitted(Workspace &workspace, const char *operation) {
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
  const UniqueFd journal = workspace.open_record(kJournalFile);
  workspace.open_staging(journal_file_systems(journal.get(), workspace.record_shown(kJournalFile)),
                         false);
}

// What a commit did: unsynced holds a last sync that failed.
int commit(const char *root, std::string &unsynced) {
  Workspace workspace(root);
  open_uncommitted(workspace, "commit");
  create_marker(workspace.state(), kCommittingMarker, workspace.state_shown());
  unsynced = workspace.finish();
  return 0;
}

// Rolls back an uncommitted release, or an install interrupted at any point
// of its own (a cut commit is only ever completed).
int rollback(const char *root, const Settings &settings) {
  Workspace workspace(root);
  const std::string nothing = workspace.root_shown() + ": no uncommitted release to roll back";
  if (!workspace.open_state(false)) fail(ENOENT, nothing);
  workspace.lock();
  if (workspace.has(kCommittingMarker)) {
    fail(ENOENT, workspace.root_shown() +
                     ": a commit was cut: recover completes it, there is nothing to roll back");
  }
  if (!workspace.has(kBeginFile)) {
    if (workspace.recorded_state() == T42_INSTALL_IDLE) fail(ENOENT, nothing);
    workspace.open_staging({""}, false);
    finish(workspace, settings.install.note);
    return 0;
  }
  if (!workspace.has(kJournalFile)) {
    workspace.open_staging(
        decode_begin(workspace.open_record(kBeginFile).get(), workspace.record_shown(kBeginFile)),
        false);
    finish(workspace, settings.install.note);
    return 0;
  }
  const UniqueFd journal = workspace.open_record(kJournalFile);
  workspace.open_staging(journal_file_systems(journal.get(), workspace.record_shown(kJournalFile)),
                         false);
  roll_back_and_finish(workspace, settings.install.note);
  return 0;
}

int state(const char *root) {
  Workspace workspace(root);
  if (!workspace.open_state(false)) return T42_INSTALL_IDLE;
  return workspace.recorded_state();
}

void copy_release(t42_install_release &out, const ReleaseId &id) {
  out.known = id.known() ? 1 : 0;
  set_message(out.name, sizeof out.name, id.name);
  set_message(out.version, sizeof out.version, id.version);
}

int status(const char *root, t42_install_status &out) {
  out = {};
  Workspace workspace(root);
  if (workspace.open_state(false)) out.state = workspace.recorded_state();
  const ManifestHeader header = installed_header(workspace);
  copy_release(out.release, header.release);
  copy_release(out.previous, header.previous);
  if (out.state == T42_INSTALL_UNCOMMITTED) {
    if (const UniqueFd fd = workspace.open_record(kBootsFile, true)) {
      try {
        out.boots = decode_boots(fd.get(), workspace.record_shown(kBootsFile)).count;
      } catch (const Error &) {
        out.boots = 0;
      }
    }
  }
  return 0;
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

int t42_install_get_status(const char *root, struct t42_install_status *status, char *message,
                           size_t message_size) {
  return ti::guarded(root, message, message_size, [&] {
    if (status == nullptr) t42::fail(EINVAL, "no status given");
    return ti::status(root, *status);
  });
}

int t42_install_archive(const char *root, const char *archive_path, char *message,
                        size_t message_size) {
  return ti::guarded(root, message, message_size, [&] {
    if (archive_path == nullptr) t42::fail(EINVAL, "no archive given");
    t42::UniqueFd fd(::open(archive_path, O_RDONLY | O_CLOEXEC));
    if (!fd) t42::fail_errno(ti::printable(archive_path) + ": open");
    return ti::install(root, fd.get(), ti::settings_of(nullptr));
  });
}

int t42_install_fd(const char *root, int fd, char *message, size_t message_size) {
  return t42_install_fd_with(root, fd, nullptr, message, message_size);
}

int t42_install_fd_with(const char *root, int fd, const struct t42_install_options *options,
                        char *message, size_t message_size) {
  return ti::guarded(root, message, message_size,
                     [&] { return ti::install(root, fd, ti::settings_of(options)); });
}

int t42_install_recover(const char *root, char *message, size_t message_size) {
  return t42_install_recover_with(root, nullptr, message, message_size);
}

int t42_install_recover_with(const char *root, const struct t42_install_options *options,
                             char *message, size_t message_size) {
  return ti::guarded(root, message, message_size, [&] {
    std::string done;
    const int state = ti::recover(root, ti::settings_of(options), done);
    ti::set_message(message, message_size, done);
    return state;
  });
}

int t42_install_commit(const char *root, char *message, size_t message_size) {
  return ti::guarded(root, message, message_size, [&] {
    std::string unsynced;
    const int result = ti::commit(root, unsynced);
    ti::set_message(message, message_size, unsynced);
    return result;
  });
}

int t42_install_rollback(const char *root, char *message, size_t message_size) {
  return t42_install_rollback_with(root, nullptr, message, message_size);
}

int t42_install_rollback_with(const char *root, const struct t42_install_options *options,
                              char *message, size_t message_size) {
  return ti::guarded(root, message, message_size,
                     [&] { return ti::rollback(root, ti::settings_of(options)); });
}

int t42_install_verify(const char *root, t42_install_difference_fn difference, void *context,
                       char *message, size_t message_size) {
  return ti::guarded(root, message, message_size, [&] {
    return ti::verify(root, [&](const std::string &path, const char *what) {
      if (difference != nullptr) difference(path.c_str(), what, context);
    });
  });
}

}  // extern "C"
