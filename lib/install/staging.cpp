#include "staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "folders.h"
#include "journal.h"
#include "paths.h"
#include "support/error.h"
#include "support/file_io.h"
#include "support/path_text.h"

namespace t42::install {

namespace {

timespec mtime_of(const Metadata &m) {
  return {static_cast<time_t>(m.mtime_sec), static_cast<long>(m.mtime_nsec)};
}

bool same_metadata(const struct stat &st, const Metadata &m) {
  return st.st_uid == m.uid && st.st_gid == m.gid && st.st_mtim.tv_sec == m.mtime_sec &&
         st.st_mtim.tv_nsec == m.mtime_nsec;
}

bool file_alike(const struct stat &st, const PlannedEntry &entry) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size == entry.size &&
         (static_cast<std::uint32_t>(st.st_mode) & 07777U) == entry.metadata.mode &&
         same_metadata(st, entry.metadata);
}

// The target of a file entry, open for reading, when it may already hold
// the entry: a regular file with no other name (its hard-link group stays
// as it is), the entry's size, mode, owner and mtime, and no extended
// attribute (tar -x would leave the new file without). Otherwise invalid.
UniqueFd open_if_alike(int dir, const std::string &base, const PlannedEntry &entry) {
  // Looked at before it is opened: opening a device file can act on it.
  struct stat before {};
  if (::fstatat(dir, base.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 ||
      !file_alike(before, entry)) {
    return {};
  }
  constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd(::openat(dir, base.c_str(), kOpenFlags | O_NOATIME));
  if (!fd && errno == EPERM) fd = UniqueFd(::openat(dir, base.c_str(), kOpenFlags));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_ino != before.st_ino || st.st_dev != before.st_dev ||
      !file_alike(st, entry)) {
    return {};
  }
  const ssize_t attributes = ::flistxattr(fd.get(), nullptr, 0);
  if (attributes > 0 || (attributes < 0 && errno != ENOTSUP)) return {};
  return fd;
}

// Whether old holds data at offset.
bool holds(int old, const char *data, std::size_t size, std::int64_t offset,
           std::vector<char> &buffer, const std::string &shown) {
  buffer.resize(std::max(buffer.size(), size));
  const ssize_t got = pread_all(old, buffer.data(), size, static_cast<off_t>(offset));
  if (got < 0) fail_errno(shown + ": read");
  if (static_cast<std::size_t>(got) < size) return false;
  return std::memcmp(buffer.data(), data, size) == 0;
}

// Copies the first length bytes of old into out, in the kernel where it can.
void copy_prefix(int old, int out, std::int64_t length, const std::string &shown) {
  constexpr std::int64_t kMostPerCall = std::int64_t{1} << 30;
  off64_t from = 0;
  off64_t to = 0;
  while (from < length) {
    const auto want = static_cast<std::size_t>(std::min(kMostPerCall, length - from));
    const ssize_t copied = ::copy_file_range(old, &from, out, &to, want, 0);
    if (copied > 0) continue;
    if (copied == 0) fail(EIO, shown + ": changed while it was read");
    if (errno == EINTR) continue;
    if (errno != ENOSYS && errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP)
      fail_errno(shown + ": copy_file_range");
    std::vector<char> buffer(std::size_t{128} * 1024);
    while (from < length) {
      const auto chunk = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), length - from));
      const ssize_t got = pread_all(old, buffer.data(), chunk, static_cast<off_t>(from));
      if (got < 0) fail_errno(shown + ": read");
      if (got == 0) fail(EIO, shown + ": changed while it was read");
      write_at(out, buffer.data(), static_cast<std::size_t>(got), from, shown);
      from += got;
    }
  }
}

// Stages a file entry, or nothing when old (its target, from open_if_alike;
// -1 for none) already holds the entry's data: the data is compared while
// it is read, and only the first difference creates the staged file, which
// then takes the equal part from old. True when a file was staged. Owner
// first: a change of owner clears the set-user-ID and set-group-ID bits,
// which the mode then sets. The mode is the archive's exactly, whatever the
// umask.
bool stage_file(ArchiveReader &reader, int dir, const std::string &name, const PlannedEntry &entry,
                int old, const std::string &shown) {
  UniqueFd out;
  std::int64_t equal = 0;  // bytes from the start that old holds alike
  std::vector<char> buffer;
  const auto create = [&] {
    out = UniqueFd(
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) fail_errno(shown + ": open");
    if (equal > 0) copy_prefix(old, out.get(), equal, shown);
  };
  if (old < 0) {
    create();
    reader.copy_data(out.get(), entry.size, shown);
  } else {
    // A sparse entry's hole is not compared: it is staged from there on.
    const std::int64_t end = reader.read_data(
        [&](const char *data, std::size_t size, std::int64_t offset) {
          if (size == 0) return;
          if (!out && (offset != equal || !holds(old, data, size, offset, buffer, shown))) {
            create();
          }
          if (out) {
            write_at(out.get(), data, size, offset, shown);
          } else {
            equal += static_cast<std::int64_t>(size);
          }
        },
        shown);
    if (!out && equal == entry.size) return false;
    // Created here, after the data old holds alike, it ends in a hole.
    const bool short_of_size = !out || end < entry.size;
    if (!out) create();
    if (short_of_size && ::ftruncate(out.get(), static_cast<off_t>(entry.size)) != 0) {
      fail_errno(shown + ": ftruncate");
    }
  }
  const Metadata &m = entry.metadata;
  if (::fchown(out.get(), m.uid, m.gid) != 0) fail_errno(shown + ": fchown");
  if (::fchmod(out.get(), m.mode) != 0) fail_errno(shown + ": fchmod");
  const timespec times[2] = {{0, UTIME_OMIT}, mtime_of(m)};
  if (::futimens(out.get(), times) != 0) fail_errno(shown + ": futimens");
  if (out.close() != 0) fail_errno(shown + ": close");
  return true;
}

// Whether the target of a symbolic link entry is already that link: same
// link target, owner and mtime, and no other name.
bool symlink_alike(int dir, const std::string &base, const std::string &target,
                   const PlannedEntry &entry) {
  struct stat st {};
  if (::fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode) ||
      st.st_nlink != 1 || static_cast<std::size_t>(st.st_size) != target.size() ||
      !same_metadata(st, entry.metadata)) {
    return false;
  }
  std::string held(target.size() + 1, '\0');
  const ssize_t length = ::readlinkat(dir, base.c_str(), held.data(), held.size());
  return length >= 0 && static_cast<std::size_t>(length) == target.size() &&
         held.compare(0, target.size(), target) == 0;
}

void stage_symlink(int dir, const std::string &name, const std::string &target,
                   const PlannedEntry &entry, const std::string &shown) {
  if (::symlinkat(target.c_str(), dir, name.c_str()) != 0) fail_errno(shown + ": symlink");
  const Metadata &m = entry.metadata;
  if (::fchownat(dir, name.c_str(), m.uid, m.gid, AT_SYMLINK_NOFOLLOW) != 0)
    fail_errno(shown + ": lchown");
  const timespec times[2] = {{0, UTIME_OMIT}, mtime_of(m)};
  if (::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    fail_errno(shown + ": utimensat");
}

[[noreturn]] void archive_changed() { fail(EINVAL, "the archive changed between its two reads"); }

}  // namespace

Journal stage(const Workspace &workspace, const Plan &plan, int archive_fd) {
  ArchiveReader reader(archive_fd);
  ArchiveEntry entry;
  FolderCache targets(workspace.root());
  std::vector<bool> unchanged(plan.entries.size(), false);
  std::size_t index = 0;
  for (; reader.next(entry); ++index) {
    if (index >= plan.entries.size()) archive_changed();
    const PlannedEntry &planned = plan.entries[index];
    if (entry.kind != planned.kind || entry.size != planned.size ||
        normalise_entry_name(entry.name) != planned.path) {
      archive_changed();
    }
    if (planned.kind == EntryKind::kFolder) continue;
    const int dir = workspace.staging(planned.file_system);
    const std::string name = staged_name(index);
    const std::string shown = workspace.shown(planned.path);
    int target_dir = -1;
    const std::string base(name_of(planned.path));
    if (planned.may_be_unchanged) {
      const std::string parent(parent_path(planned.path));
      target_dir = targets.open(parent);
      if (target_dir < 0) fail_errno(workspace.shown(parent) + ": open");
    }
    switch (planned.kind) {
      case EntryKind::kFile: {
        const UniqueFd old =
            target_dir >= 0 ? open_if_alike(target_dir, base, planned) : UniqueFd();
        unchanged[index] = !stage_file(reader, dir, name, planned, old.get(), shown);
        break;
      }
      case EntryKind::kSymlink:
        if (target_dir >= 0 && symlink_alike(target_dir, base, entry.link, planned)) {
          unchanged[index] = true;
        } else {
          stage_symlink(dir, name, entry.link, planned, shown);
        }
        break;
      case EntryKind::kHardlink:
        if (::linkat(dir, staged_name(planned.link_source).c_str(), dir, name.c_str(), 0) != 0) {
          fail_errno(shown + ": link");
        }
        break;
      default:
        archive_changed();
    }
  }
  if (index != plan.entries.size()) archive_changed();

  // An entry its target already holds is neither switched nor kept.
  Journal journal = plan.journal;
  std::erase_if(journal.replacements,
                [&](const Replacement &replacement) { return unchanged[replacement.entry]; });

  // What each target replaces stays reachable as a hard link in the same
  // file system: rollback information at no cost in space. Whether there is
  // anything to keep is what the link finds, not what the plan saw: a file
  // made at a new path since then is kept and given back by a rollback too.
  FolderCache folders(workspace.root());
  for (Replacement &replacement : journal.replacements) {
    const std::string parent(parent_path(replacement.path));
    const std::string base(name_of(replacement.path));
    const int dir = folders.open(parent);
    if (dir < 0) {
      // A folder the switch is still to create holds nothing yet.
      if (errno == ENOENT && !replacement.had_old) continue;
      fail_errno(workspace.shown(parent) + ": open");
    }
    replacement.had_old = ::linkat(dir, base.c_str(), workspace.staging(replacement.file_system),
                                   backup_name(replacement.entry).c_str(), 0) == 0;
    if (!replacement.had_old && errno != ENOENT) {
      fail_errno(workspace.shown(replacement.path) + ": link");
    }
  }
  workspace.sync_all();
  return journal;
}

}  // namespace t42::install
