#include "staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "archive_reader.h"
#include "failure.h"
#include "folders.h"
#include "journal.h"
#include "paths.h"

namespace t42::install {

namespace {

timespec mtime_of(const Metadata &m) {
  return {static_cast<time_t>(m.mtime_sec), static_cast<long>(m.mtime_nsec)};
}

// Owner first: a change of owner clears the set-user-ID and set-group-ID
// bits, which the mode then sets. The mode is the archive's exactly,
// whatever the umask.
void stage_file(ArchiveReader &reader, int dir, const std::string &name, const PlannedEntry &entry,
                const std::string &shown) {
  UniqueFd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) fail_errno(shown + ": open");
  reader.copy_data(out.get(), entry.size, shown);
  const Metadata &m = entry.metadata;
  if (::fchown(out.get(), m.uid, m.gid) != 0) fail_errno(shown + ": fchown");
  if (::fchmod(out.get(), m.mode) != 0) fail_errno(shown + ": fchmod");
  const timespec times[2] = {{0, UTIME_OMIT}, mtime_of(m)};
  if (::futimens(out.get(), times) != 0) fail_errno(shown + ": futimens");
  if (out.close() != 0) fail_errno(shown + ": close");
}

void stage_symlink(int dir, const std::string &name, const std::string &target, const PlannedEntry &entry,
                   const std::string &shown) {
  if (::symlinkat(target.c_str(), dir, name.c_str()) != 0) fail_errno(shown + ": symlink");
  const Metadata &m = entry.metadata;
  if (::fchownat(dir, name.c_str(), m.uid, m.gid, AT_SYMLINK_NOFOLLOW) != 0) fail_errno(shown + ": lchown");
  const timespec times[2] = {{0, UTIME_OMIT}, mtime_of(m)};
  if (::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) fail_errno(shown + ": utimensat");
}

[[noreturn]] void archive_changed() {
  fail(EINVAL, "the archive changed between its two reads");
}

}  // namespace

void stage(const Workspace &workspace, const Plan &plan, int archive_fd) {
  ArchiveReader reader(archive_fd);
  ArchiveEntry entry;
  std::size_t index = 0;
  for (; reader.next(entry); ++index) {
    if (index >= plan.entries.size()) archive_changed();
    const PlannedEntry &planned = plan.entries[index];
    if (entry.kind != planned.kind || entry.size != planned.size ||
        normalise_entry_name(entry.name) != planned.path) {
      archive_changed();
    }
    if (planned.kind == EntryKind::folder) continue;
    const int dir = workspace.staging(planned.file_system);
    const std::string name = staged_name(index);
    const std::string shown = workspace.shown(planned.path);
    switch (planned.kind) {
      case EntryKind::file:
        stage_file(reader, dir, name, planned, shown);
        break;
      case EntryKind::symlink:
        stage_symlink(dir, name, entry.link, planned, shown);
        break;
      case EntryKind::hardlink:
        if (::linkat(dir, staged_name(planned.link_source).c_str(), dir, name.c_str(), 0) != 0) {
          fail_errno(shown + ": link");
        }
        break;
      default:
        archive_changed();
    }
  }
  if (index != plan.entries.size()) archive_changed();

  // What each target replaces stays reachable as a hard link in the same
  // file system: rollback information at no cost in space.
  FolderCache folders(workspace.root());
  for (const Replacement &replacement : plan.journal.replacements) {
    if (!replacement.had_old) continue;
    const std::string parent(parent_path(replacement.path));
    const std::string base(base_name(replacement.path));
    const int dir = folders.open(parent);
    if (dir < 0) fail_errno(workspace.shown(parent) + ": open");
    if (::linkat(dir, base.c_str(), workspace.staging(replacement.file_system),
                 backup_name(replacement.entry).c_str(), 0) != 0) {
      fail_errno(workspace.shown(replacement.path) + ": link");
    }
  }
  workspace.sync_all();
}

}  // namespace t42::install
