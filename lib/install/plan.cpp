#include "plan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <unordered_map>

#include "folders.h"
#include "paths.h"
#include "support/error.h"

namespace t42::install {

namespace {

// What the archive makes of a path, after all its entries.
struct ArchivePath {
  bool folder = false;
  std::size_t latest = 0;  // the entry that decides it
};

// A folder the install needs: a parent of an entry or a listed folder.
struct FolderInfo {
  bool exists = false;
  dev_t device = 0;
  std::uint64_t mount = 0;  // 0 where the kernel does not tell
  std::string top;          // the top of its file system, relative to the root
  Metadata before;
};

const char *kind_word(EntryKind kind) {
  switch (kind) {
    case EntryKind::kFolder:
      return "a folder";
    case EntryKind::kSymlink:
      return "a symbolic link";
    case EntryKind::kHardlink:
      return "a hard link";
    default:
      return "a file";
  }
}

Metadata metadata_of(const struct stat &st) {
  return {static_cast<std::uint32_t>(st.st_mode) & 07777U, st.st_uid, st.st_gid, st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec};
}

class Planner {
 public:
  Planner(int root_fd, const std::string &root_shown)
      : root_fd_(root_fd), root_shown_(root_shown) {}

  Plan run(int archive_fd) {
    read_headers(archive_fd);
    check_root();
    for (const std::string &path : order_) check_path(path);
    return finish();
  }

 private:
  void read_headers(int archive_fd) {
    ArchiveReader reader(archive_fd);
    ArchiveEntry entry;
    while (reader.next(entry)) add_entry(entry);
  }

  void add_entry(const ArchiveEntry &entry) {
    const std::size_t index = plan_.entries.size();
    const std::string shown = printable(entry.name);
    std::string path = normalise_entry_name(entry.name);
    if (entry.kind == EntryKind::kSpecial) {
      fail(EPERM, shown + ": refused: " + entry.special_type +
                      "; only files, folders and links are installed");
    }
    if (static_cast<std::time_t>(entry.metadata.mtime_sec) != entry.metadata.mtime_sec) {
      fail(EOVERFLOW, shown + ": refused: its modification time does not fit this system's time_t");
    }
    if (entry.kind == EntryKind::kSymlink && entry.link.size() >= PATH_MAX) {
      fail(ENAMETOOLONG, shown + ": refused: a link target of " +
                             std::to_string(entry.link.size()) + " bytes, more than a link holds");
    }
    const bool folder = entry.kind == EntryKind::kFolder;
    if (path.empty() && !folder) {
      fail(EISDIR, shown + ": refused: the root folder cannot become " + kind_word(entry.kind));
    }
    std::size_t link_source = kNoEntry;
    if (entry.kind == EntryKind::kHardlink) {
      const std::string source = normalise_entry_name(entry.link);
      const auto found = paths_.find(source);
      if (found == paths_.end() || found->second.folder) {
        fail(EINVAL, shown + ": refused: a hard link to " + printable(entry.link) +
                         ", which the archive does not bring before it");
      }
      link_source = found->second.latest;
    }
    if (!path.empty()) {
      const auto [it, inserted] = paths_.try_emplace(path, ArchivePath{folder, index});
      if (!inserted) {
        if (it->second.folder != folder) {
          fail(folder ? ENOTDIR : EISDIR,
               shown + ": refused: the archive makes " + printable(path) +
                   (folder ? " a folder after a non-folder" : " a non-folder after a folder"));
        }
        it->second.latest = index;
      } else {
        order_.push_back(path);
      }
    }
    plan_.entries.push_back(
        {std::move(path), entry.kind, entry.size, 0, link_source, entry.metadata});
  }

  void check_root() {
    struct stat st {};
    if (::fstat(root_fd_, &st) != 0) fail_errno(root_shown_ + ": fstat");
    folders_[""] = FolderInfo{true, st.st_dev, mount_id(root_fd_, ""), "", metadata_of(st)};
    folder_order_.emplace_back();
  }

  // Follows no symbolic link: each prefix is looked at before the next.
  bool lookup(const std::string &path, struct stat &st) {
    if (::fstatat(root_fd_, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno != ENOENT) fail_errno(shown_path(root_shown_, path) + ": stat");
    return false;
  }

  // Every folder on the way to path (path itself excluded) must be a folder
  // in the archive and a real folder (or nothing yet) on the root.
  void check_parents(const std::string &path) {
    const std::string shown = printable(path);
    std::size_t slash = 0;
    while ((slash = path.find('/', slash)) != std::string::npos) {
      const std::string prefix = path.substr(0, slash++);
      if (folders_.contains(prefix)) continue;
      const auto in_archive = paths_.find(prefix);
      if (in_archive != paths_.end() && !in_archive->second.folder) {
        const EntryKind kind = plan_.entries[in_archive->second.latest].kind;
        fail(kind == EntryKind::kSymlink ? ELOOP : ENOTDIR,
             shown + ": refused: the archive makes its parent " + printable(prefix) + " " +
                 kind_word(kind));
      }
      add_folder(prefix, shown);
    }
  }

  // A folder not seen yet, whose parent has been.
  void add_folder(const std::string &path, const std::string &shown_entry) {
    const FolderInfo &parent = folders_.at(std::string(parent_path(path)));
    FolderInfo info;
    info.top = parent.top;
    info.device = parent.device;
    info.mount = parent.mount;
    struct stat st {};
    if (parent.exists && lookup(path, st)) {
      if (S_ISLNK(st.st_mode)) {
        fail(ELOOP,
             shown_entry + ": refused: " + shown_path(root_shown_, path) + " is a symbolic link");
      }
      if (!S_ISDIR(st.st_mode)) {
        fail(ENOTDIR,
             shown_entry + ": refused: " + shown_path(root_shown_, path) + " is not a folder");
      }
      info.exists = true;
      info.before = metadata_of(st);
      // Another mount inside the root (a file system, or a bind mount, which
      // no rename crosses either): staged at its top.
      const std::uint64_t mount = parent.mount != 0 ? mount_id(root_fd_, path.c_str()) : 0;
      if (st.st_dev != parent.device || (mount != 0 && mount != parent.mount)) info.top = path;
      if (mount != 0) info.mount = mount;
      info.device = st.st_dev;
    }
    folders_.emplace(path, std::move(info));
    folder_order_.push_back(path);
  }

  void check_path(const std::string &path) {
    check_parents(path);
    const ArchivePath &in_archive = paths_.at(path);
    const EntryKind kind = plan_.entries[in_archive.latest].kind;
    const std::string shown = printable(path);
    if (in_archive.folder) {
      if (!folders_.contains(path)) {
        const FolderInfo &parent = folders_.at(std::string(parent_path(path)));
        struct stat st {};
        if (parent.exists && lookup(path, st) && !S_ISDIR(st.st_mode)) {
          fail(ENOTDIR, shown + ": refused: " + shown_path(root_shown_, path) +
                            (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a folder") +
                            " and cannot become a folder");
        }
        add_folder(path, shown);
      }
      return;
    }
    const FolderInfo &parent = folders_.at(std::string(parent_path(path)));
    struct stat st {};
    const bool exists = parent.exists && lookup(path, st);
    if (exists && S_ISDIR(st.st_mode)) {
      fail(EISDIR, shown + ": refused: the folder " + shown_path(root_shown_, path) +
                       " cannot become " + kind_word(kind));
    }
    replacements_.push_back({path, in_archive.latest, 0, exists});
  }

  std::size_t file_system_index(const std::string &top) {
    auto &tops = plan_.journal.file_systems;
    for (std::size_t i = 0; i < tops.size(); ++i) {
      if (tops[i] == top) return i;
    }
    tops.push_back(top);
    return tops.size() - 1;
  }

  Plan finish() {
    Journal &journal = plan_.journal;
    journal.file_systems.emplace_back();
    for (PlannedEntry &entry : plan_.entries) {
      if (entry.path.empty() || entry.kind == EntryKind::kFolder) continue;
      entry.file_system = file_system_index(folders_.at(std::string(parent_path(entry.path))).top);
      if (entry.kind == EntryKind::kHardlink &&
          plan_.entries[entry.link_source].file_system != entry.file_system) {
        fail(EXDEV, printable(entry.path) + ": refused: a hard link to " +
                        printable(plan_.entries[entry.link_source].path) +
                        " on another file system");
      }
    }
    for (Replacement &replacement : replacements_) {
      replacement.file_system = plan_.entries[replacement.entry].file_system;
    }
    // A file that a hard link of the archive names is always staged, so
    // that the link has a staged file to join.
    std::vector<bool> linked(plan_.entries.size(), false);
    for (const PlannedEntry &entry : plan_.entries) {
      if (entry.kind == EntryKind::kHardlink) linked[entry.link_source] = true;
    }
    for (const Replacement &replacement : replacements_) {
      PlannedEntry &entry = plan_.entries[replacement.entry];
      entry.may_be_unchanged =
          replacement.had_old && !linked[replacement.entry] &&
          (entry.kind == EntryKind::kFile || entry.kind == EntryKind::kSymlink);
    }
    journal.replacements = std::move(replacements_);
    for (const std::string &path : folder_order_) {
      const FolderInfo &info = folders_.at(path);
      const auto in_archive = path.empty() ? paths_.end() : paths_.find(path);
      const bool listed = in_archive != paths_.end();
      const Metadata metadata =
          listed ? plan_.entries[in_archive->second.latest].metadata : Metadata{};
      if (info.exists) {
        journal.old_folders.push_back({path, info.before, listed, metadata});
      } else {
        journal.new_folders.push_back({path, listed, metadata});
      }
    }
    return std::move(plan_);
  }

  int root_fd_;
  const std::string &root_shown_;
  Plan plan_;
  std::unordered_map<std::string, ArchivePath> paths_;
  std::vector<std::string> order_;  // each path once, as first named
  std::unordered_map<std::string, FolderInfo> folders_;
  std::vector<std::string> folder_order_;
  std::vector<Replacement> replacements_;
};

}  // namespace

Plan make_plan(int root_fd, const std::string &root_shown, int archive_fd) {
  return Planner(root_fd, root_shown).run(archive_fd);
}

}  // namespace t42::install
