/*
 * Reaches folders of the root one component at a time, writes small files durably, and tells which
 * mount or type of file system a folder lies on. Lookups go through open_below(), which
 * FolderCache shortens by starting from the folder it opened last. The durable writers share one
 * order: content first, then the final name, then the sync of the folder that holds the name. Most
 * helpers throw on failure with the shown path, while those that open folders return an invalid
 * descriptor or -1 for the caller to judge.
 */
#include "folders.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "support/error.h"
#include "support/file_io.h"
#include "support/replacement_file.h"

namespace t42::install {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// For "usr/lib", opens "usr" from the starting folder and "lib" from that descriptor. O_NOFOLLOW
// guards only the last component of a path, so each one needs its own openat. An empty component,
// as in "a//b" or after a leading slash, fails with ENOENT.
UniqueFd open_below(int from, std::string_view path) {
  UniqueFd current;
  int at = from;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string component(path.substr(start, end - start));
    start = end + 1;
    UniqueFd next(::openat(at, component.c_str(), kFolderFlags));
    if (!next) return next;
    // The assignment closes the folder above, so at most two descriptors are open here at a time.
    current = std::move(next);
    at = current.get();
  }
  // Only an empty path gets here without a folder. Opening "." gives the caller a descriptor of
  // its own, so closing it leaves from open.
  if (!current) current.reset(::openat(from, ".", kFolderFlags));
  return current;
}

}  // namespace

UniqueFd open_folder(int root_fd, std::string_view path) { return open_below(root_fd, path); }

int FolderCache::open(std::string_view path) {
  if (fd_ && path == path_) return fd_.get();
  // A folder below the cached one is opened from there.
  UniqueFd fd;
  // The slash test keeps "usr/lib64" from being taken for something below "usr/lib"; "usr/lib/x"
  // passes and only "x" is opened from the cached folder. With the root itself cached, the walk
  // starts at root_fd_.
  if (fd_ && !path_.empty() && path.size() > path_.size() &&
      path.substr(0, path_.size()) == path_ && path[path_.size()] == '/') {
    fd = open_below(fd_.get(), path.substr(path_.size() + 1));
  } else {
    fd = open_below(root_fd_, path);
  }
  if (!fd) {
    // path_ still names the earlier folder, but both shortcuts above test fd_ first, so the next
    // call starts from the root.
    fd_.reset();
    return -1;
  }
  fd_ = std::move(fd);
  path_ = path;
  return fd_.get();
}

void sync_fd(int fd, const std::string &shown) {
  if (::fsync(fd) != 0) fail_errno(shown + ": fsync");
}

void sync_file_system(int fd, const std::string &shown) {
  if (::syncfs(fd) != 0) fail_errno(shown + ": syncfs");
}

void write_durably(int dir, const char *name, const std::string &text, const std::string &shown) {
  write_durably_with(
      dir, name,
      [&](int fd) {
        if (!write_all(fd, text.data(), text.size())) {
          fail_errno(shown + "/" + name + ".new: write");
        }
      },
      shown);
}

void write_durably_with(int dir, const char *name, const std::function<void(int fd)> &write,
                        const std::string &shown) {
  // A fixed stand-in, not an unnamed file: recovery and the power-cut checks
  // know "<name>.new" as a record being written.
  const std::string temporary = std::string(name) + ".new";
  const std::string shown_file = shown + "/" + name;
  const std::string shown_temporary = shown + "/" + temporary;
  ReplacementFile out =
      ReplacementFile::at(dir, name,
                          {.flags = ReplacementFile::kSyncFile | ReplacementFile::kSyncFolder,
                           .mode = 0600,
                           .stand_in = temporary});
  if (!out) fail_errno(shown_temporary + ": open");
  // If write throws, commit() is not reached and name does not take on the new content.
  write(out.fd());
  // commit() returns the step that failed, with kNone for success, and each message names the
  // object that step works on. The cases do not run into each other because fail_errno() does not
  // return.
  switch (out.commit()) {
    case ReplacementFile::Step::kNone:
      return;
    case ReplacementFile::Step::kSyncFile:
      fail_errno(shown_temporary + ": fsync");
    case ReplacementFile::Step::kClose:
      fail_errno(shown_temporary + ": close");
    case ReplacementFile::Step::kPlace:
      fail_errno(shown_file + ": rename");
    case ReplacementFile::Step::kSyncFolder:
      fail_errno(shown + ": fsync");
  }
}

void create_marker(int dir, const char *name, const std::string &shown) {
  // Without O_EXCL or O_TRUNC, a marker that already exists is accepted as it is, so the call can
  // be repeated.
  UniqueFd marker(::openat(dir, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!marker) fail_errno(shown + "/" + name + ": open");
  if (marker.close() != 0) fail_errno(shown + "/" + name + ": close");
  sync_fd(dir, shown);
}

std::uint64_t mount_id(int dir, const char *path) {
  struct statx st {};
  if (::statx(dir, path, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0) return 0;
  // The kernel sets the mask bit only when it filled in the field. 0 therefore means "unknown",
  // and callers must not treat two zeros as the same mount.
  return (st.stx_mask & STATX_MNT_ID) != 0 ? st.stx_mnt_id : 0;
}

namespace {

struct VolatileType {
  std::uint64_t magic;
  const char *name;
};
// devtmpfs reports tmpfs's number.
constexpr std::array kVolatileTypes{
    VolatileType{TMPFS_MAGIC, "tmpfs"},           VolatileType{RAMFS_MAGIC, "ramfs"},
    VolatileType{DEVPTS_SUPER_MAGIC, "devpts"},   VolatileType{PROC_SUPER_MAGIC, "proc"},
    VolatileType{SYSFS_MAGIC, "sysfs"},           VolatileType{CGROUP_SUPER_MAGIC, "cgroup"},
    VolatileType{CGROUP2_SUPER_MAGIC, "cgroup2"}, VolatileType{DEBUGFS_MAGIC, "debugfs"},
    VolatileType{TRACEFS_MAGIC, "tracefs"},       VolatileType{SECURITYFS_MAGIC, "securityfs"},
    VolatileType{PSTOREFS_MAGIC, "pstore"},       VolatileType{BPF_FS_MAGIC, "bpf"},
    VolatileType{0x19800202, "mqueue"},           VolatileType{HUGETLBFS_MAGIC, "hugetlbfs"},
    VolatileType{0x62656570, "configfs"},         VolatileType{BINFMTFS_MAGIC, "binfmt_misc"},
    VolatileType{0x65735543, "fusectl"},          VolatileType{SELINUX_MAGIC, "selinuxfs"},
    VolatileType{SMACK_MAGIC, "smackfs"},         VolatileType{NSFS_MAGIC, "nsfs"},
};

}  // namespace

// Null means only that the type is not in the table. A devtmpfs is reported as "tmpfs", since the
// two share a number.
const char *volatile_file_system(int fd, const std::string &shown) {
  struct statfs sfs {};
  if (::fstatfs(fd, &sfs) != 0) fail_errno(shown + ": statfs");
  for (const VolatileType &type : kVolatileTypes) {
    if (type.magic == static_cast<std::uint64_t>(sfs.f_type)) return type.name;
  }
  return nullptr;
}

bool is_mount_top(int folder, const std::string &shown) {
  struct stat self {};
  struct stat above {};
  if (::fstat(folder, &self) != 0) fail_errno(shown + ": fstat");
  if (::fstatat(folder, "..", &above, AT_SYMLINK_NOFOLLOW) != 0) fail_errno(shown + "/..: stat");
  // A different device settles it. A bind mount may show the same device on both sides, so the
  // mount ids are compared next; if either is unknown, the answer is false.
  if (self.st_dev != above.st_dev) return true;
  const std::uint64_t mount = mount_id(folder, "");
  const std::uint64_t mount_above = mount_id(folder, "..");
  return mount != 0 && mount_above != 0 && mount != mount_above;
}

std::string read_root_file(int root_fd, std::string_view path, std::size_t limit) {
  const std::size_t slash = path.rfind('/');
  // "etc/fstab" splits into folder "etc" and name "fstab". A path without a slash has the folder
  // "", which is the root itself.
  const std::string_view folder = slash == std::string_view::npos ? "" : path.substr(0, slash);
  const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  const UniqueFd dir = open_folder(root_fd, folder);
  if (!dir) return {};
  const UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // Type and size are taken from the open descriptor, so they describe the very file that is read.
  // A missing, oversized or unreadable file gives the same "" as an empty one.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > limit) {
    return {};
  }
  std::string text;
  if (!read_to_end(fd.get(), text)) return {};
  return text;
}

bool has_entry(int dir, const char *name, const std::string &shown) {
  struct stat st {};
  // A symbolic link counts as an entry even when its target is missing. Errors other than ENOENT
  // throw, so false means the name is really absent.
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno != ENOENT) fail_errno(shown + "/" + name + ": stat");
  return false;
}

}  // namespace t42::install
