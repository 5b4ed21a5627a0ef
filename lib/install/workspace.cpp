#include "workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <t42/install.h>
#include "folders.h"
#include "journal.h"
#include "paths.h"
#include "support/error.h"
#include "support/file_io.h"

namespace t42::install {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
const std::string state_name(kStateFolderName);

UniqueFd open_state_in(int top, bool create, const std::string &shown) {
  if (create && ::mkdirat(top, state_name.c_str(), 0700) != 0 && errno != EEXIST) {
    fail_errno(shown + ": mkdir");
  }
  UniqueFd fd(::openat(top, state_name.c_str(), kFolderFlags));
  if (!fd && (create || errno != ENOENT)) fail_errno(shown + ": open");
  return fd;
}

}  // namespace

Workspace::Workspace(const char *root)
    : root_(::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC)), root_shown_(printable(root)) {
  if (!root_) fail_errno(root_shown_ + ": open");
  state_shown_ = shown(state_name);
}

std::string Workspace::shown(const std::string &path) const {
  return shown_path(root_shown_, path);
}

bool Workspace::open_state(bool create) {
  state_ = open_state_in(root_.get(), create, state_shown_);
  return state_.valid();
}

void Workspace::lock() {
  const std::string busy = root_shown_ + ": another process is installing into this root";
  if (::flock(state_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) fail(EBUSY, busy);
    fail_errno(state_shown_ + ": flock");
  }
  struct stat locked {};
  struct stat named {};
  if (::fstat(state_.get(), &locked) != 0) fail_errno(state_shown_ + ": fstat");
  if (::fstatat(root_.get(), state_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != locked.st_dev || named.st_ino != locked.st_ino) {
    fail(EBUSY, busy);
  }
}

namespace {

struct stat stat_of(int fd, const std::string &shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail_errno(shown + ": fstat");
  return st;
}

void set_times(int fd, const struct stat &st, const std::string &shown) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(fd, times) != 0) fail_errno(shown + ": futimens");
}

}  // namespace

void Workspace::make_state() {
  const struct stat before = stat_of(root_.get(), root_shown_);
  open_state(true);
  const struct stat after = stat_of(root_.get(), root_shown_);
  if (after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    set_times(root_.get(), before, root_shown_);
  }
}

void Workspace::remove_state() {
  const struct stat before = stat_of(root_.get(), root_shown_);
  if (::unlinkat(root_.get(), state_name.c_str(), AT_REMOVEDIR) != 0) {
    fail_errno(state_shown_ + ": rmdir");
  }
  set_times(root_.get(), before, root_shown_);
}

bool Workspace::has(const char *record) const {
  return has_entry(state_.get(), record, state_shown_);
}

int Workspace::recorded_state() const {
  // A commit or rollback cut after it dropped the begin record has only its
  // marker left to drop: not yet idle, but nothing to undo.
  if (!has(kBeginFile)) {
    return has(kCommittingMarker) || has(kRollingBackMarker) ? T42_INSTALL_INTERRUPTED
                                                             : T42_INSTALL_IDLE;
  }
  if (has(kJournalFile) && has(kInstalledMarker) && !has(kCommittingMarker) &&
      !has(kRollingBackMarker)) {
    return T42_INSTALL_UNCOMMITTED;
  }
  return T42_INSTALL_INTERRUPTED;
}

UniqueFd Workspace::open_record(const char *record, bool may_miss) const {
  UniqueFd fd(::openat(state_.get(), record, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && !(may_miss && errno == ENOENT)) fail_errno(record_shown(record) + ": open");
  return fd;
}

void Workspace::open_staging(const std::vector<std::string> &tops, bool create) {
  staging_.clear();
  staging_shown_.clear();
  for (const std::string &top : tops) {
    const std::string shown_top = shown(top);
    UniqueFd top_fd = open_folder(root_.get(), top);
    if (!top_fd) fail_errno(shown_top + ": open");
    // An empty top is the root itself, which need not be a mount point.
    if (!top.empty() && !is_mount_top(top_fd.get(), shown_top)) {
      fail(ENODEV,
           shown_top + ": no longer the mount point of the file system the install staged on");
    }
    staging_shown_.push_back(shown_path(shown_top, state_name));
    // Without create, a missing folder still takes its slot as an invalid descriptor, so that
    // index i means tops[i] in both vectors.
    staging_.push_back(open_state_in(top_fd.get(), create, staging_shown_.back()));
  }
}

int Workspace::staging(std::size_t file_system) const {
  // at() throws for an index out of range, so the unchecked index in the message below is valid.
  const int fd = staging_.at(file_system).get();
  if (fd < 0) fail(ENOENT, staging_shown_[file_system] + ": missing");
  return fd;
}

void Workspace::clear_staging() {
  for (std::size_t i = 0; i < staging_.size(); ++i) {
    if (!staging_[i]) continue;
    const std::string &shown = staging_shown_[i];
    // The listing gets a descriptor of its own: closedir closes it.
    UniqueFd own(::openat(staging_[i].get(), ".", kFolderFlags));
    if (!own) fail_errno(shown + ": open");
    DirPtr listing(::fdopendir(own.get()));
    if (!listing) fail_errno(shown + ": opendir");
    own.release();
    errno = 0;
    while (const dirent *entry = ::readdir(listing.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == ".." || (i == 0 && is_record(name))) continue;
      remove_tree(staging_[i].get(), entry->d_name, shown + "/" + printable(name));
      errno = 0;
    }
    if (errno != 0) fail_errno(shown + ": readdir");
  }
}

void remove_tree(int dir, const char *name, const std::string &shown) {
  if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return;
  if (errno != EISDIR && errno != EPERM) fail_errno(shown + ": unlink");
  UniqueFd folder(::openat(dir, name, kFolderFlags));
  if (!folder) {
    if (errno == ENOENT) return;
    fail_errno(shown + ": open");
  }
  // The listing gets a descriptor of its own: closedir closes it.
  DirPtr listing(::fdopendir(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0)));
  if (!listing) fail_errno(shown + ": opendir");
  errno = 0;
  while (const dirent *entry = ::readdir(listing.get())) {
    const std::string_view child = entry->d_name;
    if (child == "." || child == "..") continue;
    remove_tree(folder.get(), entry->d_name, shown + "/" + printable(child));
    errno = 0;
  }
  if (errno != 0) fail_errno(shown + ": readdir");
  if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) fail_errno(shown + ": rmdir");
}

std::string Workspace::finish() {
  clear_staging();
  // Durable before the records go: a cut must not leave staged files or
  // backups that nothing names any more.
  for (std::size_t i = 0; i < staging_.size(); ++i) {
    if (staging_[i]) sync_fd(staging_[i].get(), staging_shown_[i]);
  }
  // The begin record goes before the commit's and the rollback's markers: a
  // cut that leaves the begin record without the journal then always means
  // an install discarded before its commit point, or, with one of those
  // markers, a commit or rollback that had only its records left to drop.
  for (const char *record : {kJournalFile, kInstalledMarker, kBootsFile, kBeginFile,
                             kCommittingMarker, kRollingBackMarker}) {
    // Only records that are there: a read-only root (a boot's recover on an
    // idle unit) refuses even the unlink of a missing name with EROFS.
    struct stat record_stat {};
    if (::fstatat(state_.get(), record, &record_stat, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
      continue;
    }
    if (::unlinkat(state_.get(), record, 0) != 0 && errno != ENOENT) {
      fail_errno(state_shown_ + "/" + record + ": unlink");
    }
  }
  if (::fsync(state_.get()) != 0) {
    return state_shown_ + ": fsync: " + std::strerror(errno) +
           ": done, but should the records come back after a power cut, recover finishes again";
  }
  return {};
}

void Workspace::sync_all() const {
  for (std::size_t i = 0; i < staging_.size(); ++i) {
    if (staging_[i]) sync_file_system(staging_[i].get(), staging_shown_[i]);
  }
}

}  // namespace t42::install
