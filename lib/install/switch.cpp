#include "switch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "folders.h"
#include "journal.h"
#include "paths.h"
#include "support/error.h"
#include "support/path_text.h"

namespace t42::install {

namespace {

// How often a path that keeps changing between a look and a rename is tried
// again before the switch gives up on it.
constexpr int kAttempts = 16;

struct Found {
  bool exists = false;
  struct stat st {};
};

Found look(int dir, const std::string &name, const std::string &shown) {
  Found found;
  found.exists = ::fstatat(dir, name.c_str(), &found.st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!found.exists && errno != ENOENT) fail_errno(shown + ": stat");
  return found;
}

bool holds(const Found &found, std::uint64_t ino) { return found.exists && found.st.st_ino == ino; }

timespec time_of(std::int64_t sec, std::int64_t nsec) {
  return {static_cast<time_t>(sec), static_cast<long>(nsec)};
}

// The inode of each folder that stays, by path, as the journal's folder
// records name them: every parent of what the switch acts on is one.
using FolderInodes = std::unordered_map<std::string, std::uint64_t>;

class CollectFolders : public JournalVisitor {
 public:
  explicit CollectFolders(FolderInodes &inodes) : inodes_(inodes) {}
  void folder(const FolderRecord &r) override { inodes_.emplace(r.path, r.ino); }

 private:
  FolderInodes &inodes_;
};

// What both directions share: the root's folders, reached without
// following a link and checked to be the folders the plan saw, and the
// staging folders.
class Walker : public JournalVisitor {
 public:
  Walker(const Workspace &workspace, const Notes &note, const FolderInodes &planned)
      : workspace_(workspace), note_(note), planned_(planned), folders_(workspace.root()) {}

 protected:
  void note(const std::string &line) const {
    if (note_) note_(line);
  }

  [[nodiscard]] std::string shown(const std::string &path) const { return workspace_.shown(path); }

  // The folder that holds path, as a descriptor valid until the next call.
  int parent_of(const std::string &path) {
    const std::string parent(parent_path(path));
    const int dir = folders_.open(parent);
    if (dir < 0) fail_errno(shown(parent) + ": open");
    if (!as_planned(parent, dir)) {
      fail(EAGAIN, shown(parent) + ": no longer the folder the install planned for");
    }
    return dir;
  }

  // Whether the open folder dir at path is the one the plan saw there: one
  // put in its place since (another user's, where others may write) is
  // never written into.
  bool as_planned(const std::string &path, int dir) const {
    const auto planned = planned_.find(path);
    if (planned == planned_.end()) return true;
    struct stat st {};
    if (::fstat(dir, &st) != 0) fail_errno(shown(path) + ": fstat");
    return st.st_ino == planned->second;
  }

  // The two places a record's renames go between: the path (dir and name)
  // and the record's own name (kept) in its file system's staging folder.
  struct Ends {
    int dir;
    std::string name;
    int staging;
    std::string kept;
  };
  [[nodiscard]] Ends ends(int dir, const std::string &path, std::uint32_t file_system,
                          std::string kept) const {
    return {dir, std::string(name_of(path)), workspace_.staging(file_system), std::move(kept)};
  }

  // Moves what stands at (from_dir, from) to (to_dir, to), exchanging when
  // something stands there too. Returns what stood at to (exists false when
  // nothing). Tries again while the two keep changing.
  Found move(int from_dir, const std::string &from, int to_dir, const std::string &to,
             const std::string &shown_to) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const Found there = look(to_dir, to, shown_to);
      const unsigned flags = there.exists ? RENAME_EXCHANGE : RENAME_NOREPLACE;
      if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), flags) == 0) return there;
      // Gone since the look (an exchange), or come since (no replace).
      if (errno != ENOENT && errno != EEXIST) fail_errno(shown_to + ": rename");
      if (errno == ENOENT && !look(from_dir, from, shown_to).exists) {
        fail(ENOENT, shown_to + ": what the install staged for it is missing");
      }
    }
    fail(EAGAIN, shown_to + ": keeps changing while it is put in place");
  }

  void set_time(const RetimeRecord &r, std::int64_t sec, std::int64_t nsec, bool strict) {
    const int dir = parent_of(r.path);
    const std::string name(name_of(r.path));
    if (!holds(look(dir, name, shown(r.path)), r.ino)) {
      if (strict) fail(EAGAIN, shown(r.path) + ": changed since the install planned it");
      note(shown(r.path) + ": no longer the object the install re-timed: left as it is");
      return;
    }
    const timespec times[2] = {{0, UTIME_OMIT}, time_of(sec, nsec)};
    if (::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      fail_errno(shown(r.path) + ": utimensat");
    }
  }

  // A folder that stays, open, or invalid (with a note) when it is no
  // longer the one the plan saw and strict is not set.
  UniqueFd old_folder(const FolderRecord &r, bool strict) {
    UniqueFd fd = open_folder(workspace_.root(), r.path);
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) != 0) fail_errno(shown(r.path) + ": fstat");
    if (fd && st.st_ino == r.ino) return fd;
    if (!fd && errno != ENOENT && errno != ELOOP && errno != ENOTDIR) {
      fail_errno(shown(r.path) + ": open");
    }
    if (strict) fail(EAGAIN, shown(r.path) + ": no longer the folder the install planned for");
    note(shown(r.path) + ": no longer the folder the install changed: left as it is");
    return {};
  }

  static void set_owner_and_mode(int fd, const Metadata &m, const std::string &shown) {
    if (::fchown(fd, m.uid, m.gid) != 0) fail_errno(shown + ": fchown");
    if (::fchmod(fd, m.mode) != 0) fail_errno(shown + ": fchmod");
  }

  static void set_mtime(int fd, std::int64_t sec, std::int64_t nsec, const std::string &shown) {
    const timespec times[2] = {{0, UTIME_OMIT}, time_of(sec, nsec)};
    if (::futimens(fd, times) != 0) fail_errno(shown + ": futimens");
  }

  const Workspace &workspace_;
  const Notes &note_;
  const FolderInodes &planned_;
  FolderCache folders_;
};

// Pass 1 of the switch: what each path holds.
class PutInPlace : public Walker {
 public:
  using Walker::Walker;

  void put(const PutRecord &r) override {
    const auto [dir, name, staging, staged] =
        ends(parent_of(r.path), r.path, r.file_system, staged_name(r.number));
    if (holds(look(dir, name, shown(r.path)), r.staged_ino)) return;  // done by an earlier run
    if (!holds(look(staging, staged, shown(r.path)), r.staged_ino)) {
      fail(ENOENT, shown(r.path) + ": what the install staged for it (" +
                       workspace_.staging_shown(r.file_system) + "/" + staged + ") is missing");
    }
    const Found displaced = move(staging, staged, dir, name, shown(r.path));
    if (displaced.exists && displaced.st.st_ino != r.old_ino) {
      note(shown(r.path) + ": held something the install did not plan for (uid " +
           std::to_string(displaced.st.st_uid) + "): kept aside as " +
           workspace_.staging_shown(r.file_system) + "/" + staged +
           ", which a rollback puts back and a commit deletes");
    }
  }

  void drop(const DropRecord &r) override {
    const auto [dir, name, staging, removed] =
        ends(parent_of(r.path), r.path, r.file_system, removed_name(r.number));
    if (look(staging, removed, shown(r.path)).exists) return;  // done by an earlier run
    const Found there = look(dir, name, shown(r.path));
    if (!there.exists) return;
    if (there.st.st_ino != r.ino) {
      fail(EAGAIN, shown(r.path) + ": changed since the install planned to remove it");
    }
    if (::renameat2(dir, name.c_str(), staging, removed.c_str(), RENAME_NOREPLACE) != 0) {
      fail_errno(shown(r.path) + ": rename (removal)");
    }
  }

  void retime(const RetimeRecord &r) override { set_time(r, r.after_sec, r.after_nsec, true); }

  void manifest(std::uint64_t staged_ino) override {
    const int state = workspace_.state();
    const std::string shown_manifest = workspace_.state_shown() + "/" + kManifestFile;
    if (holds(look(state, kManifestFile, shown_manifest), staged_ino)) return;
    move(state, kStagedManifest, state, kManifestFile, shown_manifest);
  }
};

// Pass 2 of the switch: owners and modes of the listed folders.
class FolderOwners : public Walker {
 public:
  FolderOwners(const Workspace &workspace, const Notes &note, const FolderInodes &planned,
               bool back)
      : Walker(workspace, note, planned), back_(back) {}

  void folder(const FolderRecord &r) override {
    if (!r.listed) return;
    const UniqueFd fd = old_folder(r, !back_);
    if (fd) set_owner_and_mode(fd.get(), back_ ? r.before : r.after, shown(r.path));
  }

 private:
  bool back_;
};

// Pass 3 of the switch: folder mtimes, after every entry made in them.
class FolderTimes : public Walker {
 public:
  FolderTimes(const Workspace &workspace, const Notes &note, const FolderInodes &planned, bool back)
      : Walker(workspace, note, planned), back_(back) {}

  void folder(const FolderRecord &r) override {
    if (!back_ && !r.listed) return;
    const UniqueFd fd = old_folder(r, !back_);
    if (!fd) return;
    const Metadata &m = back_ ? r.before : r.after;
    set_mtime(fd.get(), m.mtime_sec, m.mtime_nsec, shown(r.path));
  }

  // A new folder put in place keeps the mtime it was staged with.
  void put(const PutRecord &r) override {
    if (back_ || !r.folder) return;
    const int dir = parent_of(r.path);
    const UniqueFd fd(::openat(dir, std::string(name_of(r.path)).c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) fail_errno(shown(r.path) + ": open");
    if (st.st_ino != r.staged_ino) fail(EAGAIN, shown(r.path) + ": not the folder put there");
    set_mtime(fd.get(), r.mtime_sec, r.mtime_nsec, shown(r.path));
  }

 private:
  bool back_;
};

// Pass 1 of a rollback.
class PutBack : public Walker {
 public:
  using Walker::Walker;

  void put(const PutRecord &r) override {
    const int parent = parent_of_or_note(r.path);
    if (parent < 0) return;
    const auto [dir, name, staging, staged] =
        ends(parent, r.path, r.file_system, staged_name(r.number));
    const Found there = look(dir, name, shown(r.path));
    const Found kept = look(staging, staged, shown(r.path));
    if (holds(kept, r.staged_ino)) return;  // never put in place, or already back
    if (holds(there, r.staged_ino)) {
      // The install's own object into the staging folder, what the switch
      // displaced (if anything) back in its place.
      move(dir, name, staging, staged, shown(r.path));
      return;
    }
    if (!kept.exists) {
      // Put back by an earlier run, whose staging is already gone: the path
      // holds what the plan found there (or nothing, as then).
      const bool as_planned = there.exists ? there.st.st_ino == r.old_ino : r.old_ino == 0;
      if (!as_planned) note(shown(r.path) + ": no longer holds what the install put there");
      return;
    }
    note(shown(r.path) + ": no longer holds what the install put there");
    move(staging, staged, dir, name, shown(r.path));
  }

  void drop(const DropRecord &r) override {
    const int parent = parent_of_or_note(r.path);
    if (parent < 0) return;
    const auto [dir, name, staging, removed] =
        ends(parent, r.path, r.file_system, removed_name(r.number));
    if (!look(staging, removed, shown(r.path)).exists) return;  // never removed, or back
    const Found displaced = move(staging, removed, dir, name, shown(r.path));
    if (displaced.exists) {
      note(shown(r.path) + ": held something the install did not put there: kept aside as " +
           workspace_.staging_shown(r.file_system) + "/" + removed + ", deleted with the staging");
    }
  }

  void retime(const RetimeRecord &r) override { set_time(r, r.before_sec, r.before_nsec, false); }

  void manifest(std::uint64_t staged_ino) override {
    const int state = workspace_.state();
    const std::string shown_manifest = workspace_.state_shown() + "/" + kManifestFile;
    if (!holds(look(state, kManifestFile, shown_manifest), staged_ino)) return;
    move(state, kManifestFile, state, kStagedManifest, shown_manifest);
  }

 private:
  // The parent of path, or -1 (with a note) when it is gone: a rollback goes
  // on with the rest.
  int parent_of_or_note(const std::string &path) {
    const std::string parent(parent_path(path));
    const int dir = folders_.open(parent);
    if (dir >= 0 && as_planned(parent, dir)) return dir;
    if (dir < 0 && errno != ENOENT && errno != ELOOP && errno != ENOTDIR) {
      fail_errno(shown(parent) + ": open");
    }
    note(shown(parent) + ": gone, or no longer the folder the install changed: " + shown(path) +
         " left as it is");
    return -1;
  }
};

void read_the_journal(const Workspace &workspace, JournalVisitor &visitor) {
  const UniqueFd journal = workspace.open_record(kJournalFile);
  read_journal(journal.get(), workspace.record_shown(kJournalFile), visitor);
}

FolderInodes planned_folders(const Workspace &workspace) {
  FolderInodes inodes;
  CollectFolders collect(inodes);
  read_the_journal(workspace, collect);
  return inodes;
}

}  // namespace

void switch_forward(const Workspace &workspace, const Notes &note) {
  const FolderInodes planned = planned_folders(workspace);
  PutInPlace put_in_place(workspace, note, planned);
  read_the_journal(workspace, put_in_place);
  FolderOwners owners(workspace, note, planned, false);
  read_the_journal(workspace, owners);
  FolderTimes times(workspace, note, planned, false);
  read_the_journal(workspace, times);
  workspace.sync_all();
}

void roll_back(const Workspace &workspace, const Notes &note) {
  const FolderInodes planned = planned_folders(workspace);
  PutBack put_back(workspace, note, planned);
  read_the_journal(workspace, put_back);
  FolderOwners owners(workspace, note, planned, true);
  read_the_journal(workspace, owners);
  FolderTimes times(workspace, note, planned, true);
  read_the_journal(workspace, times);
  workspace.sync_all();
}

}  // namespace t42::install
