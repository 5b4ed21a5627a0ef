#include "staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive_reader.h"
#include "digest.h"
#include "folders.h"
#include "journal.h"
#include "manifest.h"
#include "paths.h"
#include "support/error.h"
#include "support/file_io.h"
#include "xattrs.h"

namespace t42::install {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

timespec mtime_of(const Metadata &m) {
  return {static_cast<time_t>(m.mtime_sec), static_cast<long>(m.mtime_nsec)};
}

bool same_owner(const struct stat &st, const Metadata &m) {
  return st.st_uid == m.uid && st.st_gid == m.gid;
}

bool same_mtime(const struct stat &st, const Metadata &m) {
  return st.st_mtim.tv_sec == m.mtime_sec && st.st_mtim.tv_nsec == m.mtime_nsec;
}

bool same_mode(const struct stat &st, const Metadata &m) {
  return (static_cast<std::uint32_t>(st.st_mode) & 07777U) == m.mode;
}

mode_t type_bits(EntryKind kind) {
  switch (kind) {
    case EntryKind::kCharDevice:
      return S_IFCHR;
    case EntryKind::kBlockDevice:
      return S_IFBLK;
    default:
      return S_IFIFO;
  }
}

char manifest_type(EntryKind kind) {
  switch (kind) {
    case EntryKind::kFolder:
      return 'd';
    case EntryKind::kSymlink:
      return 'l';
    case EntryKind::kCharDevice:
      return 'c';
    case EntryKind::kBlockDevice:
      return 'b';
    case EntryKind::kFifo:
      return 'p';
    default:
      return 'f';
  }
}

// Where staged objects live: s<node> at the top of their file system's
// staging folder, or their name inside their parent's staged folder.
class StagedTree {
 public:
  StagedTree(const Workspace &workspace, const Plan &plan) : workspace_(workspace), plan_(plan) {
    for (std::size_t i = 0; i < workspace.staging_count(); ++i) {
      caches_.emplace_back(workspace.staging(i));
    }
  }

  // The staged folder of node (a kNewFolder), as a path below its staging
  // folder.
  [[nodiscard]] std::string relative(NodeId folder) const {
    NodeId top = folder;
    while (!staged_at_top(plan_, top)) top = plan_.nodes[top].parent;
    std::string path = staged_name(top);
    if (top != folder) {
      path += '/';
      path += plan_.nodes.path_below(top, folder);
    }
    return path;
  }

  // The folder (a descriptor valid until the next call) and the name that
  // node's staged object has there.
  std::pair<int, std::string> locate(NodeId node) {
    const Node &n = plan_.nodes[node];
    if (staged_at_top(plan_, node)) return {workspace_.staging(n.file_system), staged_name(node)};
    const std::string folder = relative(n.parent);
    const int dir = caches_[n.file_system].open(folder);
    if (dir < 0) fail_errno(workspace_.staging_shown(n.file_system) + "/" + folder + ": open");
    return {dir, std::string(plan_.nodes.name(node))};
  }

 private:
  const Workspace &workspace_;
  const Plan &plan_;
  std::vector<FolderCache> caches_;
};

// SHA-256 of a file's content as the archive gives it block by block, the
// holes between blocks and after the last one read as zeros.
class ContentDigest {
 public:
  void block(const char *data, std::size_t size, std::int64_t offset, const std::string &shown) {
    if (offset < hashed_) fail(EINVAL, shown + ": the archive's blocks of the file overlap");
    zeros(offset - hashed_);
    sha_.update(data, size);
    hashed_ = offset + static_cast<std::int64_t>(size);
  }
  Sha256Digest finish(std::int64_t size) {
    zeros(size - hashed_);
    hashed_ = 0;
    return sha_.finish();
  }

 private:
  void zeros(std::int64_t count) {
    static constexpr std::array<char, 4096> kZeros{};
    while (count > 0) {
      const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(count, kZeros.size()));
      sha_.update(kZeros.data(), piece);
      count -= static_cast<std::int64_t>(piece);
    }
  }

  Sha256 sha_;
  std::int64_t hashed_ = 0;
};

// The target of a file entry, open for reading, when it may already hold
// the entry: a regular file with the names the archive gives it (one, or
// its hard-link group's), the entry's size, mode and owner, and its
// extended attributes. The modification time may differ. Otherwise invalid.
UniqueFd open_if_alike(int dir, const std::string &base, const ArchiveEntry &entry, nlink_t names,
                       const std::string &shown) {
  const auto alike = [&](const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_nlink == names && st.st_size == entry.size &&
           same_mode(st, entry.metadata) && same_owner(st, entry.metadata);
  };
  // Looked at before it is opened: opening a device file can act on it.
  struct stat before {};
  if (::fstatat(dir, base.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !alike(before)) return {};
  constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd(::openat(dir, base.c_str(), kOpenFlags | O_NOATIME));
  if (!fd && errno == EPERM) fd = UniqueFd(::openat(dir, base.c_str(), kOpenFlags));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_ino != before.st_ino || st.st_dev != before.st_dev ||
      !alike(st) || !same_xattrs(xattrs_of_fd(fd.get(), shown), entry.xattrs)) {
    return {};
  }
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

// Sets a staged object's owner, mode, extended attributes and mtime, in
// that order: a change of owner clears the set-user-ID and set-group-ID bits
// and security.capability, which the mode and the attributes then set.
void finish_staged_fd(int fd, const ArchiveEntry &entry, bool set_mtime, const std::string &shown) {
  const Metadata &m = entry.metadata;
  if (::fchown(fd, m.uid, m.gid) != 0) fail_errno(shown + ": fchown");
  if (::fchmod(fd, m.mode) != 0) fail_errno(shown + ": fchmod");
  apply_xattrs_fd(fd, entry.xattrs, shown);
  if (set_mtime) {
    const timespec times[2] = {{0, UTIME_OMIT}, mtime_of(m)};
    if (::futimens(fd, times) != 0) fail_errno(shown + ": futimens");
  }
}

void finish_staged_at(int dir, const std::string &name, const ArchiveEntry &entry, bool symlink,
                      const std::string &shown) {
  const Metadata &m = entry.metadata;
  if (::fchownat(dir, name.c_str(), m.uid, m.gid, AT_SYMLINK_NOFOLLOW) != 0)
    fail_errno(shown + ": lchown");
  if (!symlink && ::fchmodat(dir, name.c_str(), m.mode, 0) != 0) fail_errno(shown + ": chmod");
  apply_xattrs_at(dir, name, entry.xattrs, shown);
  const timespec times[2] = {{0, UTIME_OMIT}, mtime_of(m)};
  if (::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    fail_errno(shown + ": utimensat");
}

std::uint64_t inode_at(int dir, const std::string &name, const std::string &shown) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail_errno(shown + ": stat");
  return st.st_ino;
}

[[noreturn]] void archive_changed() { fail(EINVAL, "the archive changed between its two reads"); }

// What a hard link's source file is, for its links' manifest lines, and
// the root's file when the group stays on it (kept).
struct LinkSource {
  Sha256Digest sha;
  Metadata metadata;
  std::int64_t size;
  std::shared_ptr<UniqueFd> kept;
};

class Stager {
 public:
  Stager(const Workspace &workspace, const Plan &plan, const Notes &note)
      : workspace_(workspace),
        plan_(plan),
        note_(note),
        tree_(workspace, plan),
        targets_(workspace.root()) {}

  Staged run(int archive_fd) {
    make_new_folders();
    const std::string manifest_shown = workspace_.state_shown() + "/" + kStagedManifest;
    UniqueFd manifest(::openat(workspace_.state(), kStagedManifest,
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!manifest) fail_errno(manifest_shown + ": open");
    ManifestWriter writer(manifest.get(), plan_.manifest, manifest_shown);
    manifest_ = &writer;
    read_archive(archive_fd);
    finish_new_folders();
    writer.seal();
    struct stat st {};
    if (::fstat(manifest.get(), &st) != 0) fail_errno(manifest_shown + ": fstat");
    staged_.manifest_ino = st.st_ino;
    if (manifest.close() != 0) fail_errno(manifest_shown + ": close");
    return std::move(staged_);
  }

 private:
  [[nodiscard]] std::string shown(NodeId node) const {
    return workspace_.shown(plan_.nodes.path(node));
  }

  // Every new folder first, parents before children, so that entries can
  // be staged in whatever order the archive lists them: root's, mode 0700,
  // until their own metadata is known.
  void make_new_folders() {
    for (NodeId id = 0; id < plan_.nodes.size(); ++id) {
      if (plan_.nodes[id].action != Action::kNewFolder) continue;
      const auto [dir, name] = tree_.locate(id);
      if (::mkdirat(dir, name.c_str(), 0700) != 0) fail_errno(shown(id) + ": mkdir (staging)");
    }
  }

  void read_archive(int archive_fd) {
    ArchiveReader reader(archive_fd);
    ArchiveEntry entry;
    std::uint32_t index = 0;
    for (; reader.next(entry); ++index) {
      if (index >= plan_.entries.size()) archive_changed();
      const PlannedEntry &planned = plan_.entries[index];
      if (entry.kind != planned.kind || entry.size != planned.size) archive_changed();
      if (planned.kind == EntryKind::kSocket) continue;
      if (normalise_entry_name(entry.name) != plan_.nodes.path(planned.node)) archive_changed();
      stage_entry(reader, entry, index, planned);
    }
    if (index != plan_.entries.size()) archive_changed();
  }

  void stage_entry(ArchiveReader &reader, const ArchiveEntry &entry, std::uint32_t index,
                   const PlannedEntry &planned) {
    const Node &n = plan_.nodes[planned.node];
    const std::string shown_entry = shown(planned.node);
    if ((planned.flags & kStageAside) != 0) {
      // A hard link's source that a later entry of its path replaces: kept
      // under its entry's number for the links to join.
      const int dir = workspace_.staging(n.file_system);
      const Sha256Digest sha =
          write_file(reader, dir, aside_name(index), entry, -1, shown_entry).sha;
      link_sources_[index] = {sha, entry.metadata, entry.size, nullptr};
      return;
    }
    if ((planned.flags & kLatest) == 0 || n.action == Action::kSkip || n.action == Action::kNone) {
      return;
    }
    ManifestEntry line;
    line.type = manifest_type(planned.kind);
    line.mode = entry.metadata.mode;
    line.uid = entry.metadata.uid;
    line.gid = entry.metadata.gid;
    line.xattrs = xattr_digest(entry.xattrs);
    line.path = plan_.nodes.path(planned.node);
    switch (planned.kind) {
      case EntryKind::kFolder:
        if (n.action == Action::kNewFolder) {
          const auto [dir, name] = tree_.locate(planned.node);
          const UniqueFd folder(::openat(dir, name.c_str(), kFolderFlags));
          if (!folder) fail_errno(shown_entry + ": open (staging)");
          finish_staged_fd(folder.get(), entry, false, shown_entry);
        }
        break;
      case EntryKind::kFile: {
        line.size = planned.size;
        line.sha256 = hex_of(stage_file(reader, planned, entry, index, shown_entry));
        break;
      }
      case EntryKind::kSymlink:
        line.target = entry.link;
        stage_symlink(planned, entry, shown_entry);
        break;
      case EntryKind::kHardlink: {
        // Sources come first, and each records what the link's file is.
        const auto found = link_sources_.find(planned.link_source);
        if (found == link_sources_.end()) archive_changed();
        const LinkSource source = found->second;
        line.type = 'f';
        line.mode = source.metadata.mode;
        line.uid = source.metadata.uid;
        line.gid = source.metadata.gid;
        line.size = source.size;
        line.sha256 = hex_of(source.sha);
        stage_link(planned, source, shown_entry);
        if ((planned.flags & kLinkSource) != 0) link_sources_[index] = source;
        break;
      }
      default:  // devices and FIFOs
        line.major = ::major(entry.device);
        line.minor = ::minor(entry.device);
        stage_node(planned, entry, shown_entry);
        break;
    }
    // The root itself is no path of the release ("." leaves it as it is).
    if (planned.node != kRootNode) manifest_->entry(line);
  }

  // The root's object at node's path, open for comparison: its folder.
  int target_folder(NodeId node) {
    const std::string parent = plan_.nodes.path(plan_.nodes[node].parent);
    const int dir = targets_.open(parent);
    if (dir < 0) fail_errno(workspace_.shown(parent) + ": open");
    return dir;
  }

  void put(NodeId node, int dir, const std::string &name, const std::string &shown_entry) {
    if (!staged_at_top(plan_, node)) return;
    tell_if_foreign(node);
    staged_.puts.push_back({node, false, inode_at(dir, name, shown_entry), 0, 0});
  }

  // What the release replaces at node, when it is another user's and no
  // recorded release's.
  void tell_if_foreign(NodeId node) const {
    const Node &n = plan_.nodes[node];
    if (n.found_type == kFoundNothing || n.found_uid == 0 || (n.flags & kInPrevious) != 0) return;
    if (note_) {
      note_(shown(node) + ": held an object of uid " + std::to_string(n.found_uid) +
            " that no recorded release installed: the release's takes its place, and a rollback "
            "puts it back");
    }
  }

  void retime(NodeId node, const struct stat &st, const Metadata &m, bool symlink) {
    staged_.retimes.push_back({node, symlink, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                               m.mtime_sec, m.mtime_nsec});
  }

  struct Written {
    bool staged = false;
    Sha256Digest sha{};
  };

  // Writes a file entry into name in dir, or nothing when old (the target,
  // from open_if_alike; -1 for none) holds the entry's data already: the
  // data is compared while it is read, and only the first difference
  // creates the staged file, which then takes the equal part from old. The
  // mode is the archive's exactly, whatever the umask.
  Written write_file(ArchiveReader &reader, int dir, const std::string &name,
                     const ArchiveEntry &entry, int old, const std::string &shown_entry) {
    UniqueFd out;
    std::int64_t equal = 0;  // bytes from the start that old holds alike
    const auto create = [&] {
      out = UniqueFd(
          ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!out) fail_errno(shown_entry + ": open (staging)");
      if (equal > 0) copy_prefix(old, out.get(), equal, shown_entry);
    };
    if (old < 0) create();
    const std::int64_t end = reader.read_data(
        [&](const char *data, std::size_t size, std::int64_t offset) {
          digest_.block(data, size, offset, shown_entry);
          if (size == 0) return;
          // A sparse entry's hole is not compared: it is staged from there on.
          if (!out && (offset != equal || !holds(old, data, size, offset, buffer_, shown_entry))) {
            create();
          }
          if (out) {
            write_at(out.get(), data, size, offset, shown_entry);
          } else {
            equal += static_cast<std::int64_t>(size);
          }
        },
        shown_entry);
    Written written;
    written.sha = digest_.finish(entry.size);
    if (!out && equal == entry.size) return written;
    // Created here, after the data old holds alike, it ends in a hole.
    const bool short_of_size = !out || end < entry.size;
    if (!out) create();
    if (short_of_size && ::ftruncate(out.get(), static_cast<off_t>(entry.size)) != 0) {
      fail_errno(shown_entry + ": ftruncate");
    }
    finish_staged_fd(out.get(), entry, true, shown_entry);
    if (out.close() != 0) fail_errno(shown_entry + ": close");
    written.staged = true;
    return written;
  }

  Sha256Digest stage_file(ArchiveReader &reader, const PlannedEntry &planned,
                          const ArchiveEntry &entry, std::uint32_t index,
                          const std::string &shown_entry) {
    UniqueFd old;
    struct stat old_stat {};
    const bool source = (planned.flags & kLinkSource) != 0;
    if (plan_.nodes[planned.node].action == Action::kMaybeSame) {
      const std::string base(plan_.nodes.name(planned.node));
      const auto links = plan_.link_counts.find(index);
      const nlink_t names = 1 + (links == plan_.link_counts.end() ? 0 : links->second);
      old = open_if_alike(target_folder(planned.node), base, entry, names, shown_entry);
      if (old && ::fstat(old.get(), &old_stat) != 0) fail_errno(shown_entry + ": fstat");
    }
    const auto [dir, name] = tree_.locate(planned.node);
    const Written written = write_file(reader, dir, name, entry, old.get(), shown_entry);
    if (written.staged) {
      put(planned.node, dir, name, shown_entry);
    } else if (!same_mtime(old_stat, entry.metadata)) {
      retime(planned.node, old_stat, entry.metadata, false);
    }
    if (source) {
      // The root's file stays the group's: its links join it, by the very
      // descriptor it was compared through.
      link_sources_[index] = {
          written.sha, entry.metadata, entry.size,
          written.staged ? nullptr : std::make_shared<UniqueFd>(std::move(old))};
    }
    return written.sha;
  }

  void stage_symlink(const PlannedEntry &entry, const ArchiveEntry &archived,
                     const std::string &shown_entry) {
    if (plan_.nodes[entry.node].action == Action::kMaybeSame) {
      const int dir = target_folder(entry.node);
      const std::string base(plan_.nodes.name(entry.node));
      struct stat st {};
      if (::fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
          st.st_nlink == 1 && static_cast<std::size_t>(st.st_size) == archived.link.size() &&
          same_owner(st, archived.metadata)) {
        std::string held(archived.link.size() + 1, '\0');
        const ssize_t length = ::readlinkat(dir, base.c_str(), held.data(), held.size());
        if (length >= 0 && static_cast<std::size_t>(length) == archived.link.size() &&
            held.compare(0, archived.link.size(), archived.link) == 0 &&
            same_xattrs(xattrs_at(dir, base, shown_entry), archived.xattrs)) {
          if (!same_mtime(st, archived.metadata)) retime(entry.node, st, archived.metadata, true);
          return;
        }
      }
    }
    const auto [dir, name] = tree_.locate(entry.node);
    if (::symlinkat(archived.link.c_str(), dir, name.c_str()) != 0) {
      fail_errno(shown_entry + ": symlink (staging)");
    }
    finish_staged_at(dir, name, archived, true, shown_entry);
    put(entry.node, dir, name, shown_entry);
  }

  // A device file or FIFO, made as GNU tar makes it.
  void stage_node(const PlannedEntry &entry, const ArchiveEntry &archived,
                  const std::string &shown_entry) {
    const mode_t type = type_bits(entry.kind);
    if (plan_.nodes[entry.node].action == Action::kMaybeSame) {
      const int dir = target_folder(entry.node);
      const std::string base(plan_.nodes.name(entry.node));
      struct stat st {};
      if (::fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          (st.st_mode & S_IFMT) == type && (type == S_IFIFO || st.st_rdev == archived.device) &&
          same_mode(st, archived.metadata) && same_owner(st, archived.metadata) &&
          same_xattrs(xattrs_at(dir, base, shown_entry), archived.xattrs)) {
        if (!same_mtime(st, archived.metadata)) retime(entry.node, st, archived.metadata, false);
        return;
      }
    }
    const auto [dir, name] = tree_.locate(entry.node);
    if (::mknodat(dir, name.c_str(), type | 0600, static_cast<dev_t>(archived.device)) != 0) {
      fail_errno(shown_entry + ": mknod (staging)");
    }
    finish_staged_at(dir, name, archived, false, shown_entry);
    put(entry.node, dir, name, shown_entry);
  }

  void stage_link(const PlannedEntry &entry, const LinkSource &group,
                  const std::string &shown_entry) {
    if (group.kept) {
      join_kept_file(entry, *group.kept, shown_entry);
      return;
    }
    const PlannedEntry &source = plan_.entries[entry.link_source];
    std::pair<int, std::string> from;
    if ((source.flags & kStageAside) != 0) {
      from = {workspace_.staging(plan_.nodes[source.node].file_system),
              aside_name(entry.link_source)};
    } else {
      from = tree_.locate(source.node);
    }
    // The source's folder descriptor may be the cache's: keep it open while
    // the link's folder is looked up.
    const UniqueFd source_dir(::fcntl(from.first, F_DUPFD_CLOEXEC, 0));
    if (!source_dir) fail_errno(shown_entry + ": dup");
    const auto [dir, name] = tree_.locate(entry.node);
    if (::linkat(source_dir.get(), from.second.c_str(), dir, name.c_str(), 0) != 0) {
      fail_errno(shown_entry + ": link (staging)");
    }
    put(entry.node, dir, name, shown_entry);
  }

  // A link of a group whose file the root keeps: the plan found its path
  // naming that file already (the group stays only when every link does),
  // so nothing is staged; it must still be so.
  void join_kept_file(const PlannedEntry &entry, const UniqueFd &kept,
                      const std::string &shown_entry) {
    struct stat file {};
    struct stat st {};
    const std::string base(plan_.nodes.name(entry.node));
    if (::fstat(kept.get(), &file) != 0) fail_errno(shown_entry + ": fstat");
    if (::fstatat(target_folder(entry.node), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        st.st_ino != file.st_ino || st.st_dev != file.st_dev) {
      fail(EAGAIN, shown_entry + ": changed since the install planned it (no longer a name of " +
                       "its hard link's file): nothing was installed, the old release stays");
    }
  }

  // Implied folders get mode 0755; then every new folder its mtime,
  // children before parents, since each entry made in a folder changes it.
  void finish_new_folders() {
    for (NodeId id = 0; id < plan_.nodes.size(); ++id) {
      const Node &n = plan_.nodes[id];
      if (n.action != Action::kNewFolder || (n.flags & kImplied) == 0) continue;
      const auto [dir, name] = tree_.locate(id);
      if (::fchmodat(dir, name.c_str(), 0755, 0) != 0) fail_errno(shown(id) + ": chmod (staging)");
      ManifestEntry line;
      line.type = 'd';
      line.mode = 0755;
      line.path = plan_.nodes.path(id);
      manifest_->entry(line);
    }
    for (NodeId id = static_cast<NodeId>(plan_.nodes.size()); id-- > 0;) {
      const Node &n = plan_.nodes[id];
      if (n.action != Action::kNewFolder || (n.flags & kImplied) != 0) continue;
      const auto [dir, name] = tree_.locate(id);
      const timespec times[2] = {{0, UTIME_OMIT}, mtime_of(plan_.folder_metadata.at(n.entry))};
      if (::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        fail_errno(shown(id) + ": utimensat (staging)");
      }
    }
    for (NodeId id = 0; id < plan_.nodes.size(); ++id) {
      const Node &n = plan_.nodes[id];
      if (n.action != Action::kNewFolder || !staged_at_top(plan_, id)) continue;
      tell_if_foreign(id);
      const int dir = workspace_.staging(n.file_system);
      const std::string name = staged_name(id);
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        fail_errno(shown(id) + ": stat (staging)");
      }
      staged_.puts.push_back({id, true, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec});
    }
  }

  const Workspace &workspace_;
  const Plan &plan_;
  const Notes &note_;
  StagedTree tree_;
  FolderCache targets_;
  ManifestWriter *manifest_ = nullptr;
  ContentDigest digest_;
  std::vector<char> buffer_;
  std::unordered_map<std::uint32_t, LinkSource> link_sources_;
  Staged staged_;
};

}  // namespace

Staged stage(const Workspace &workspace, const Plan &plan, int archive_fd, const Notes &note) {
  return Stager(workspace, plan, note).run(archive_fd);
}

}  // namespace t42::install
