#include "folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/error.h"
#include "support/file_io.h"
#include "support/replacement_file.h"

namespace t42::install {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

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
    current = std::move(next);
    at = current.get();
  }
  if (!current) current.reset(::openat(from, ".", kFolderFlags));
  return current;
}

}  // namespace

UniqueFd open_folder(int root_fd, std::string_view path) { return open_below(root_fd, path); }

int FolderCache::open(std::string_view path) {
  if (fd_ && path == path_) return fd_.get();
  // A folder below the cached one is opened from there.
  UniqueFd fd;
  if (fd_ && !path_.empty() && path.size() > path_.size() &&
      path.substr(0, path_.size()) == path_ && path[path_.size()] == '/') {
    fd = open_below(fd_.get(), path.substr(path_.size() + 1));
  } else {
    fd = open_below(root_fd_, path);
  }
  if (!fd) {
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
  if (!write_all(out.fd(), text.data(), text.size())) fail_errno(shown_temporary + ": write");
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
  UniqueFd marker(::openat(dir, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!marker) fail_errno(shown + "/" + name + ": open");
  if (marker.close() != 0) fail_errno(shown + "/" + name + ": close");
  sync_fd(dir, shown);
}

std::uint64_t mount_id(int dir, const char *path) {
  struct statx st {};
  if (::statx(dir, path, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0) return 0;
  return (st.stx_mask & STATX_MNT_ID) != 0 ? st.stx_mnt_id : 0;
}

bool is_mount_top(int folder, const std::string &shown) {
  struct stat self {};
  struct stat above {};
  if (::fstat(folder, &self) != 0) fail_errno(shown + ": fstat");
  if (::fstatat(folder, "..", &above, AT_SYMLINK_NOFOLLOW) != 0) fail_errno(shown + "/..: stat");
  if (self.st_dev != above.st_dev) return true;
  const std::uint64_t mount = mount_id(folder, "");
  const std::uint64_t mount_above = mount_id(folder, "..");
  return mount != 0 && mount_above != 0 && mount != mount_above;
}

bool has_entry(int dir, const char *name, const std::string &shown) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno != ENOENT) fail_errno(shown + "/" + name + ": stat");
  return false;
}

}  // namespace t42::install
