/*
 * Compares an installed tree with its release's manifest, and separately reads the header that
 * tells which release is installed. Manifest entries stream through a callback, and each one
 * outside the unit-local paths goes to a single Verifier, which looks the path up below the root
 * without following a final link and reports each difference as it finds it. The Verifier carries
 * state from entry to entry: open folders, a read buffer, a running count and the volatile mounts
 * met so far. That last list makes order matter, as a folder's entry has to come before the
 * entries below it.
 */
#include "verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "digest.h"
#include "folders.h"
#include "journal.h"
#include "paths.h"
#include "release_info.h"
#include "support/error.h"
#include "support/file_io.h"
#include "support/path_text.h"
#include "xattrs.h"

namespace t42::install {

namespace {

// Large reads keep the system calls few; the digest is the cost.
constexpr std::size_t kReadSize = std::size_t{1} << 20;

// Any letter other than the five named is taken to mean a FIFO.
bool type_matches(char type, mode_t mode) {
  switch (type) {
    case 'f':
      return S_ISREG(mode);
    case 'd':
      return S_ISDIR(mode);
    case 'l':
      return S_ISLNK(mode);
    case 'c':
      return S_ISCHR(mode);
    case 'b':
      return S_ISBLK(mode);
    default:
      return S_ISFIFO(mode);
  }
}

class Verifier {
 public:
  Verifier(const Workspace &workspace,
           const std::function<void(const std::string &, const char *)> &difference)
      : workspace_(workspace),
        difference_(difference),
        folders_(workspace.root()),
        buffer_(kReadSize) {
    struct stat st {};
    if (::fstat(workspace.root(), &st) != 0) fail_errno(workspace.root_shown() + ": fstat");
    root_device_ = st.st_dev;
  }

  // One entry can be reported several times: a file with a wrong mode and a wrong owner adds 2 to
  // the count. A missing object or a wrong type ends the check at once, since the later
  // comparisons would mean nothing.
  void check(const ManifestEntry &entry) {
    if (on_volatile_mount(entry.path)) return;
    const std::string base(name_of(entry.path));
    const int dir = folders_.open(parent_path(entry.path));
    struct stat st {};
    // A parent folder that can't be opened makes the entry "missing" without looking at errno;
    // with the parent open, only ENOENT does, and any other stat error is a failure.
    if (dir < 0 || ::fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (dir >= 0 && errno != ENOENT) fail_errno(workspace_.shown(entry.path) + ": stat");
      differs(entry, "missing");
      return;
    }
    // A mount inside the root whose content a reboot loses holds nothing of
    // the release, and its top keeps its own mode and times.
    if (S_ISDIR(st.st_mode) && st.st_dev != root_device_) {
      // If the folder can't be opened here, it is compared like any other entry.
      const UniqueFd top(
          ::openat(dir, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (top && volatile_file_system(top.get(), workspace_.shown(entry.path)) != nullptr) {
        volatile_tops_.push_back(entry.path);
        return;
      }
    }
    if (!type_matches(entry.type, st.st_mode)) {
      differs(entry, "type");
      return;
    }
    switch (entry.type) {
      case 'f':
        // The size is compared first, so a file of the wrong length is never read.
        if (st.st_size != entry.size || digest_of(dir, base, entry) != entry.sha256) {
          differs(entry, "content");
        }
        break;
      case 'l':
        if (target_of(dir, base, st, entry) != entry.target) differs(entry, "target");
        break;
      case 'c':
      case 'b':
        if (::major(st.st_rdev) != entry.major || ::minor(st.st_rdev) != entry.minor) {
          differs(entry, "content");
        }
        break;
      default:
        break;
    }
    // The mask drops the file type but keeps setuid, setgid and sticky: 0100644 becomes 0644.
    // Links are left out because Linux gives them no meaningful mode of their own.
    if (entry.type != 'l' && (static_cast<std::uint32_t>(st.st_mode) & 07777U) != entry.mode) {
      differs(entry, "mode");
    }
    if (st.st_uid != entry.uid || st.st_gid != entry.gid) differs(entry, "owner");
    if (xattr_digest(xattrs_at(dir, base, workspace_.shown(entry.path))) != entry.xattrs) {
      differs(entry, "xattrs");
    }
  }

  [[nodiscard]] int count() const { return count_; }

 private:
  [[nodiscard]] bool on_volatile_mount(const std::string &path) const {
    for (const std::string &top : volatile_tops_) {
      // The slash test keeps siblings apart: a top "var/log" covers "var/log/x" but not
      // "var/logs".
      if (path.size() > top.size() && path.starts_with(top) && path[top.size()] == '/') return true;
    }
    return false;
  }

  void differs(const ManifestEntry &entry, const char *what) {
    ++count_;
    difference_("/" + entry.path, what);
  }

  std::string digest_of(int dir, const std::string &base, const ManifestEntry &entry) {
    const std::string shown = workspace_.shown(entry.path);
    UniqueFd fd(::openat(dir, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NOATIME | O_CLOEXEC));
    // O_NOATIME is refused with EPERM to a caller who neither owns the file nor has the privilege,
    // so the open is tried again without it.
    if (!fd && errno == EPERM)
      fd.reset(::openat(dir, base.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) fail_errno(shown + ": open");
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    for (;;) {
      const ssize_t got = read_all(fd.get(), buffer_.data(), buffer_.size());
      if (got < 0) fail_errno(shown + ": read");
      sha_.update(buffer_.data(), static_cast<std::size_t>(got));
      // A short read marks the end. A file of exactly 2 MiB takes two full reads and a third of 0
      // bytes.
      if (static_cast<std::size_t>(got) < buffer_.size()) break;
    }
    return hex_of(sha_.finish());
  }

  static std::string target_of(int dir, const std::string &base, const struct stat &st,
                               const ManifestEntry &entry) {
    // The spare byte reveals a link that grew after the stat: with st_size 9 the buffer holds 10,
    // and a length of 10 may be cut off. That case and a failed read return a string that can't
    // equal the entry's target, so both count as a difference.
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t length = ::readlinkat(dir, base.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) return entry.target + "?";
    target.resize(static_cast<std::size_t>(length));
    return target;
  }

  const Workspace &workspace_;
  // Held by reference, so the caller's function must outlive the Verifier.
  const std::function<void(const std::string &, const char *)> &difference_;
  FolderCache folders_;
  std::vector<char> buffer_;
  Sha256 sha_;
  dev_t root_device_ = 0;
  std::vector<std::string> volatile_tops_;
  int count_ = 0;
};

}  // namespace

ManifestHeader installed_header(const Workspace &workspace) {
  ManifestHeader header;
  // The workspace's state folder must have been opened beforehand; otherwise the release file is
  // used even where a manifest exists.
  if (workspace.state() >= 0) {
    if (const UniqueFd fd = workspace.open_record(kManifestFile, true)) {
      read_manifest(
          fd.get(), workspace.record_shown(kManifestFile),
          [&](const ManifestHeader &read) { header = read; }, [](const ManifestEntry &) {});
      return header;
    }
  }
  header.release =
      parse_release(read_root_file(workspace.root(), kReleaseFile, kMostReleaseFileSize));
  return header;
}

int verify(const char *root,
           const std::function<void(const std::string &, const char *)> &difference) {
  Workspace workspace(root);
  const std::string none =
      workspace.root_shown() + ": no manifest: no release was installed here by t42-update";
  if (!workspace.open_state(false)) fail(ENOENT, none);
  const UniqueFd manifest = workspace.open_record(kManifestFile, true);
  if (!manifest) fail(ENOENT, none);
  Verifier verifier(workspace, difference);
  std::vector<UnitLocalPath> local;
  read_manifest(
      manifest.get(), workspace.record_shown(kManifestFile),
      [&](const ManifestHeader &header) { local = header.local; },
      [&](const ManifestEntry &entry) {
        if (!is_unit_local(local, entry.path)) verifier.check(entry);
      });
  return verifier.count();
}

}  // namespace t42::install
