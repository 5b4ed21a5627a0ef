#include "switch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "folders.h"
#include "journal.h"
#include "paths.h"
#include "support/error.h"
#include "support/path_text.h"

namespace t42::install {

namespace {

constexpr std::uint32_t kImpliedFolderMode = 0755;

UniqueFd open_existing_folder(const Workspace &workspace, const std::string &path) {
  UniqueFd fd = open_folder(workspace.root(), path);
  if (!fd) fail_errno(workspace.shown(path) + ": open");
  return fd;
}

void set_owner_and_mode(int fd, const Metadata &m, const std::string &shown) {
  if (::fchown(fd, m.uid, m.gid) != 0) fail_errno(shown + ": fchown");
  if (::fchmod(fd, m.mode) != 0) fail_errno(shown + ": fchmod");
}

void set_mtime(int fd, const Metadata &m, const std::string &shown) {
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(m.mtime_sec), static_cast<long>(m.mtime_nsec)}};
  if (::futimens(fd, times) != 0) fail_errno(shown + ": futimens");
}

}  // namespace

void switch_forward(const Workspace &workspace, const Journal &journal) {
  FolderCache folders(workspace.root());
  for (const NewFolder &folder : journal.new_folders) {
    const std::string parent(parent_path(folder.path));
    const std::string base(name_of(folder.path));
    const std::string shown = workspace.shown(folder.path);
    const int dir = folders.open(parent);
    if (dir < 0) fail_errno(workspace.shown(parent) + ": open");
    if (::mkdirat(dir, base.c_str(), 0700) != 0 && errno != EEXIST) fail_errno(shown + ": mkdir");
    UniqueFd fd(::openat(dir, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) fail_errno(shown + ": open");
    if (folder.listed) {
      set_owner_and_mode(fd.get(), folder.metadata, shown);
    } else if (::fchmod(fd.get(), kImpliedFolderMode) != 0) {
      fail_errno(shown + ": fchmod");
    }
  }
  for (const Replacement &replacement : journal.replacements) {
    const std::string parent(parent_path(replacement.path));
    const std::string base(name_of(replacement.path));
    const int dir = folders.open(parent);
    if (dir < 0) fail_errno(workspace.shown(parent) + ": open");
    // A staged entry that is gone was renamed by an earlier run.
    if (::renameat(workspace.staging(replacement.file_system),
                   staged_name(replacement.entry).c_str(), dir, base.c_str()) != 0 &&
        errno != ENOENT) {
      fail_errno(workspace.shown(replacement.path) + ": rename");
    }
  }
  for (const OldFolder &folder : journal.old_folders) {
    if (!folder.listed) continue;
    set_owner_and_mode(open_existing_folder(workspace, folder.path).get(), folder.metadata,
                       workspace.shown(folder.path));
  }
  // Last: each entry created in a folder changed its mtime.
  for (const NewFolder &folder : journal.new_folders) {
    if (folder.listed) {
      set_mtime(open_existing_folder(workspace, folder.path).get(), folder.metadata,
                workspace.shown(folder.path));
    }
  }
  for (const OldFolder &folder : journal.old_folders) {
    if (folder.listed) {
      set_mtime(open_existing_folder(workspace, folder.path).get(), folder.metadata,
                workspace.shown(folder.path));
    }
  }
  workspace.sync_all();
}

void roll_back(const Workspace &workspace, const Journal &journal) {
  FolderCache folders(workspace.root());
  // Last in, first out: the reverse of the switch.
  for (std::size_t i = journal.replacements.size(); i-- > 0;) {
    const Replacement &replacement = journal.replacements[i];
    const std::string parent(parent_path(replacement.path));
    const std::string base(name_of(replacement.path));
    const std::string shown = workspace.shown(replacement.path);
    const int dir = folders.open(parent);
    if (dir < 0) {
      // A new folder that an earlier run removed took its new entries along.
      if (errno == ENOENT && !replacement.had_old) continue;
      fail_errno(workspace.shown(parent) + ": open");
    }
    if (replacement.had_old) {
      if (::renameat(workspace.staging(replacement.file_system),
                     backup_name(replacement.entry).c_str(), dir, base.c_str()) != 0 &&
          errno != ENOENT) {
        fail_errno(shown + ": rename");
      }
    } else if (::unlinkat(dir, base.c_str(), 0) != 0 && errno != ENOENT) {
      fail_errno(shown + ": unlink");
    }
  }
  // Children before their parents. A folder that holds something the
  // release did not bring stays, with what it holds.
  for (std::size_t i = journal.new_folders.size(); i-- > 0;) {
    const NewFolder &folder = journal.new_folders[i];
    const std::string parent(parent_path(folder.path));
    const std::string base(name_of(folder.path));
    const int dir = folders.open(parent);
    if (dir < 0) {
      if (errno == ENOENT) continue;
      fail_errno(workspace.shown(parent) + ": open");
    }
    if (::unlinkat(dir, base.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY &&
        errno != EEXIST) {
      fail_errno(workspace.shown(folder.path) + ": rmdir");
    }
  }
  for (const OldFolder &folder : journal.old_folders) {
    const UniqueFd fd = open_existing_folder(workspace, folder.path);
    const std::string shown = workspace.shown(folder.path);
    if (folder.listed) set_owner_and_mode(fd.get(), folder.before, shown);
    set_mtime(fd.get(), folder.before, shown);
  }
  workspace.sync_all();
}

}  // namespace t42::install
