/*
 * Makes the final checks on a staged install and then records it in the journal.
 * check_targets_unchanged() compares the root with what the plan noted, check_exchange() tries the
 * rename the switch depends on in each staging folder, and write_journal() turns the plan and the
 * staged work into records. The checks belong before the journal: their messages promise that
 * nothing was installed, which holds only while no journal commits the install. They report by
 * throwing, so returning at all means success.
 */
#include "commit_point.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "folders.h"
#include "journal.h"
#include "paths.h"
#include "support/error.h"

namespace t42::install {

namespace {

// Whether the switch or a rollback acts on what the root holds at node.
bool acted_on(const Plan &plan, NodeId id) {
  // A placed object or new folder counts only when staged_at_top() says so. Nodes with other
  // actions are left out, and a change at their paths does not stop the install.
  switch (plan.nodes[id].action) {
    case Action::kOldFolder:
    case Action::kRemove:
    case Action::kMaybeSame:
      return true;
    case Action::kPlace:
    case Action::kNewFolder:
      return staged_at_top(plan, id);
    default:
      return false;
  }
}

}  // namespace

void check_targets_unchanged(const Workspace &workspace, const Plan &plan) {
  for (NodeId id = 0; id < plan.nodes.size(); ++id) {
    if (!acted_on(plan, id)) continue;
    const Node &n = plan.nodes[id];
    const std::string path = plan.nodes.path(id);
    struct stat st {};
    // The empty path is the root folder itself, which fstatat needs spelled as ".". A symbolic
    // link at the path is examined itself, not what it points to.
    const bool found = ::fstatat(workspace.root(), path.empty() ? "." : path.c_str(), &st,
                                 AT_SYMLINK_NOFOLLOW) == 0;
    // Only ENOENT counts as absence. With another error it is unknown what the path holds, so it
    // must not pass for "nothing there".
    if (!found && errno != ENOENT) fail_errno(workspace.shown(path) + ": stat");
    const char *change = nullptr;
    if (!found && n.found_type != kFoundNothing) {
      change = "it is gone";
    } else if (found && n.found_type == kFoundNothing) {
      // Type and inode are compared together, so an object replaced by another at the same path is
      // noticed even if the type is the same. The owner is compared only once both match. Absent
      // then and absent now leaves change null.
      change = "something is there now";
    } else if (found && (found_type_of(st.st_mode) != n.found_type || st.st_ino != n.found_ino)) {
      change = "another object is there now";
    } else if (found && st.st_uid != n.found_uid) {
      change = "its owner changed";
    }
    if (change != nullptr) {
      fail(EAGAIN, workspace.shown(path) + ": changed since the install planned it (" + change +
                       "): nothing was installed, the old release stays");
    }
  }
}

// Creates two empty files in each staging folder, exchanges their names and removes them. A real
// attempt is needed because support depends on the file system, and staging folders may lie on
// different ones.
void check_exchange(const Workspace &workspace) {
  constexpr const char *kFirst = "x";
  constexpr const char *kSecond = "y";
  for (std::size_t i = 0; i < workspace.staging_count(); ++i) {
    const int dir = workspace.staging(i);
    const std::string &shown = workspace.staging_shown(i);
    for (const char *name : {kFirst, kSecond}) {
      const UniqueFd fd(
          ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd) fail_errno(shown + "/" + name + ": open");
    }
    const bool exchanged = ::renameat2(dir, kFirst, dir, kSecond, RENAME_EXCHANGE) == 0;
    // Saved because the unlinkat calls below may change errno. Both names exist whether or not the
    // exchange worked, so the same clean-up serves both outcomes and comes before the result is
    // judged.
    const int error = errno;
    for (const char *name : {kFirst, kSecond}) {
      if (::unlinkat(dir, name, 0) != 0) fail_errno(shown + "/" + name + ": unlink");
    }
    if (!exchanged) {
      errno = error;
      if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
        fail(EOPNOTSUPP, shown + ": its file system cannot exchange two names (renameat2 " +
                             "RENAME_EXCHANGE), which the install needs: nothing was installed");
      }
      fail_errno(shown + ": renameat2");
    }
  }
}

void write_journal(const Workspace &workspace, const Plan &plan, const Staged &staged) {
  const std::string shown = workspace.state_shown() + "/" + kJournalFile;
  write_durably_with(
      workspace.state(), kJournalFile,
      [&](int fd) {
        // The writer gets the name with ".new" for its messages, since that is the file
        // write_durably_with() has open while this callback runs.
        JournalWriter journal(fd, plan.file_systems, shown + ".new");
        for (const StagedPut &put : staged.puts) {
          const Node &n = plan.nodes[put.node];
          PutRecord record;
          record.number = put.node;
          record.file_system = n.file_system;
          record.staged_ino = put.staged_ino;
          // 0 stands for "nothing was there", so a put that replaces an object can be told from
          // one that fills an empty path.
          record.old_ino = n.found_type != kFoundNothing ? n.found_ino : 0;
          record.folder = put.folder;
          record.mtime_sec = put.mtime_sec;
          record.mtime_nsec = put.mtime_nsec;
          record.path = plan.nodes.path(put.node);
          journal.put(record);
        }
        for (NodeId id = 0; id < plan.nodes.size(); ++id) {
          const Node &n = plan.nodes[id];
          if (n.action != Action::kRemove) continue;
          journal.drop({id, n.file_system, n.found_ino, plan.nodes.path(id)});
        }
        for (const StagedRetime &retime : staged.retimes) {
          journal.retime({retime.ino, retime.before_sec, retime.before_nsec, retime.after_sec,
                          retime.after_nsec, retime.symlink, plan.nodes.path(retime.node)});
        }
        for (const auto &[id, before] : plan.old_folders) {
          const Node &n = plan.nodes[id];
          FolderRecord record;
          // A folder is listed when the archive has an entry for it and the plan does not keep its
          // present metadata. Otherwise after equals before, and the record describes no change.
          record.listed = n.entry != kNoEntry && (n.flags & kKeepMetadata) == 0;
          record.ino = n.found_ino;
          record.before = before;
          record.after = record.listed ? plan.folder_metadata.at(n.entry) : before;
          record.path = plan.nodes.path(id);
          journal.folder(record);
        }
        journal.manifest(staged.manifest_ino);
        // Sealed after the last record. The journal gets its final name only once this callback
        // has returned, so an exception while writing records leaves no new journal under that
        // name.
        journal.seal();
      },
      workspace.state_shown());
}

}  // namespace t42::install
