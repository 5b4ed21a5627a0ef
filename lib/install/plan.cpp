/*
 * Works out what an install will do with each path, from the archive's headers, the previous
 * release's manifest and what the root holds now. The Planner first gathers: the three sources set
 * flags on the nodes of one shared table. It then goes through the nodes, parents first, and gives
 * each an action from its flags, its parent's action and the object found in the root. Later
 * passes settle hard links, which depend on other entries' actions, and keep only the file systems
 * that need staging. A conflict ends the planning through fail, before the plan is returned.
 */
#include "plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <array>
#include <cerrno>
#include <climits>
#include <optional>

#include "folders.h"
#include "journal.h"
#include "paths.h"
#include "release_info.h"
#include "support/error.h"
#include "support/file_io.h"

namespace t42::install {

namespace {

const char *kind_word(EntryKind kind) {
  switch (kind) {
    case EntryKind::kFolder:
      return "a folder";
    case EntryKind::kSymlink:
      return "a symbolic link";
    case EntryKind::kHardlink:
      return "a hard link";
    case EntryKind::kCharDevice:
      return "a character device";
    case EntryKind::kBlockDevice:
      return "a block device";
    case EntryKind::kFifo:
      return "a FIFO";
    default:
      return "a file";
  }
}

// Keeps the permission bits only; the kind of object is not part of the metadata.
Metadata metadata_of(const struct stat &st) {
  return {static_cast<std::uint32_t>(st.st_mode) & 07777U, st.st_uid, st.st_gid, st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec};
}

bool is_folder_kind(EntryKind kind) { return kind == EntryKind::kFolder; }

// A mount inside the root whose entries are skipped.
struct VolatileMount {
  NodeId node;
  const char *type;
  // Stays 0 until tell_skipped counts the entries below the mount.
  std::size_t skipped = 0;
};

// What the plan knows of each file system that holds staging.
struct FileSystem {
  // The mount point's path relative to the root, "" for the root's own file system.
  std::string top;
  dev_t device = 0;
  std::uint64_t mount = 0;  // 0 where the kernel does not tell
  // In bytes; 0 when fstatvfs failed, which turns off the size check for this file system.
  std::uint64_t capacity = 0;
  // Set by finish_file_systems; a file system without it is left out of the plan.
  bool used = false;
};

class Planner {
 public:
  Planner(const Workspace &workspace, const InstallOptions &options)
      : workspace_(workspace), options_(options) {}

  // The order matters. The headers need nothing from the root, so an archive that contradicts
  // itself or is too old is refused before the root's folders are examined. The unit-local marks
  // must be set before the first decide, which reads them. The plan is moved out at the end, so a
  // Planner serves for one run.
  Plan run(int archive_fd) {
    read_previous_manifest();
    read_headers(archive_fd);
    check_entries();
    check_release();
    mark_unit_local();
    // The root's file system has to be the first one added: number 0 is also what a node carries
    // by default.
    add_file_system("", workspace_.root());
    // Going by id visits a parent before its children, since add_path makes the parent first;
    // decide relies on the parent's action and flags being final.
    for (NodeId id = 0; id < plan_.nodes.size(); ++id) decide(id);
    check_links();
    finish_file_systems();
    tell_skipped();
    return std::move(plan_);
  }

 private:
  Node &node(NodeId id) { return plan_.nodes[id]; }
  [[nodiscard]] std::string shown(NodeId id) const {
    return workspace_.shown(plan_.nodes.path(id));
  }
  void note(const std::string &line) const {
    if (options_.note) options_.note(line);
  }

  // ---- The previous release ----------------------------------------------

  void read_previous_manifest() {
    const std::string shown_manifest = workspace_.state_shown() + "/" + kManifestFile;
    UniqueFd fd;
    if (workspace_.state() >= 0) {
      fd.reset(::openat(workspace_.state(), kManifestFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      // Only a missing manifest counts as none. Any other failure, such as a symbolic link in its
      // place, which O_NOFOLLOW rejects, stops here; going on would forget what the previous
      // release installed.
      if (!fd && errno != ENOENT) fail_errno(shown_manifest + ": open");
    }
    // No node gets kInPrevious on this way, so the install removes no old paths, and foreign_below
    // takes whatever it finds in a folder as foreign.
    if (!fd) {
      // A root without a manifest: what its own files say of it.
      previous_.release = parse_release(root_text(kReleaseFile));
      const std::string local = root_text(kUnitLocalFile);
      previous_.local = parse_unit_local(local, workspace_.shown(std::string(kUnitLocalFile)));
      return;
    }
    has_manifest_ = true;
    read_manifest(
        fd.get(), shown_manifest, [&](const ManifestHeader &header) { previous_ = header; },
        [&](const ManifestEntry &entry) {
          // Only the path is used; the mode, owner and content recorded for it play no part in the
          // plan.
          node(plan_.nodes.add_path(entry.path)).flags |= kInPrevious;
        });
  }

  [[nodiscard]] std::string root_text(std::string_view path) const {
    return read_root_file(workspace_.root(), path, kMostReleaseFileSize);
  }

  // ---- The archive ---------------------------------------------------------

  void read_headers(int archive_fd) {
    ArchiveReader reader(archive_fd);
    ArchiveEntry entry;
    while (reader.next(entry)) add_entry(reader, entry);
  }

  void add_entry(ArchiveReader &reader, const ArchiveEntry &entry) {
    // Each header accepted adds exactly one element to entries, sockets included, so an index is
    // also the header's position in the archive.
    const auto index = static_cast<std::uint32_t>(plan_.entries.size());
    const std::string shown_name = printable(entry.name);
    const std::string path = normalise_entry_name(entry.name);
    PlannedEntry planned;
    planned.kind = entry.kind;
    planned.size = entry.size;
    // A socket's element has no node set and no kLatest flag, so later loops must pass over it by
    // its kind before they look at its node.
    if (entry.kind == EntryKind::kSocket) {
      ++sockets_;
      plan_.entries.push_back(planned);
      return;
    }
    if (entry.kind == EntryKind::kSymlink && entry.link.size() >= PATH_MAX) {
      fail(ENAMETOOLONG, shown_name + ": refused: a link target of " +
                             std::to_string(entry.link.size()) + " bytes, more than a link holds");
    }
    const bool folder = is_folder_kind(entry.kind);
    // Names such as "." and "/" normalise to the empty path, which is the root.
    if (path.empty() && !folder) {
      fail(EISDIR,
           shown_name + ": refused: the root folder cannot become " + kind_word(entry.kind));
    }
    // The source is whichever entry decides that path at this moment. Its index is stored, not its
    // path, so a later entry of the same name does not change what the link joins. The source may
    // itself be a hard link, but not a folder.
    if (entry.kind == EntryKind::kHardlink) {
      const std::string source = normalise_entry_name(entry.link);
      const NodeId source_node = plan_.nodes.find_path(source);
      const std::uint32_t source_entry =
          source_node == kNoNode ? kNoEntry : plan_.nodes[source_node].entry;
      if (source.empty() || source_entry == kNoEntry ||
          is_folder_kind(plan_.entries[source_entry].kind)) {
        fail(EINVAL, shown_name + ": refused: a hard link to " + printable(entry.link) +
                         ", which the archive does not bring before it");
      }
      planned.link_source = source_entry;
      plan_.entries[source_entry].flags |= kLinkSource;
      planned.size = 0;
    }
    const NodeId id = plan_.nodes.add_path(path);
    // Stops at the first folder already marked, since everything above it was marked along with
    // it: after "usr/bin/a", the entry "usr/bin/b" looks no further than "usr/bin".
    for (NodeId up = plan_.nodes[id].parent; up != kNoNode; up = plan_.nodes[up].parent) {
      if ((node(up).flags & kHoldsRelease) != 0) break;
      node(up).flags |= kHoldsRelease;
    }
    Node &n = node(id);
    // For a path named twice the later entry decides. The earlier one stays in the list without
    // kLatest, because indexes must not shift and a hard link may still need it. A change between
    // folder and non-folder is refused.
    if (n.entry != kNoEntry) {
      PlannedEntry &earlier = plan_.entries[n.entry];
      if (is_folder_kind(earlier.kind) != folder) {
        fail(folder ? ENOTDIR : EISDIR,
             shown_name + ": refused: the archive makes " + printable(path) +
                 (folder ? " a folder after a non-folder" : " a non-folder after a folder"));
      }
      earlier.flags &= static_cast<std::uint8_t>(~kLatest);
      // folder_metadata holds only folder entries that decide their path; check_owner looks them
      // up by that entry's index.
      if (folder) plan_.folder_metadata.erase(n.entry);
    }
    if (folder) plan_.folder_metadata.emplace(index, entry.metadata);
    n.entry = index;
    n.flags |= kInRelease;
    planned.node = id;
    planned.flags |= kLatest;
    plan_.entries.push_back(planned);
    // The text has to be read now, while the reader stands at this entry. A later file of the same
    // path overwrites it, in line with the later entry deciding.
    if (entry.kind == EntryKind::kFile && (path == kReleaseFile || path == kUnitLocalFile)) {
      std::string text = reader.read_text(kMostReleaseFileSize, shown_name);
      (path == kReleaseFile ? release_text_ : unit_local_text_) = std::move(text);
    }
  }

  // The archive's own consistency: no entry below one it makes a non-folder.
  void check_entries() {
    // This waits until all headers are read, since the non-folder may come last: after "lib/x", an
    // entry "lib" that is a symbolic link finds no earlier entry for "lib" in add_entry and is
    // caught only here.
    for (std::size_t i = 0; i < plan_.entries.size(); ++i) {
      const PlannedEntry &entry = plan_.entries[i];
      if (entry.kind == EntryKind::kSocket) continue;
      for (NodeId up = node(entry.node).parent; up != kNoNode && up != kRootNode;
           up = node(up).parent) {
        const std::uint32_t decides = node(up).entry;
        // A parent without an entry of its own is merely implied by the paths below it and makes
        // no conflict here.
        if (decides == kNoEntry || is_folder_kind(plan_.entries[decides].kind)) continue;
        const EntryKind kind = plan_.entries[decides].kind;
        fail(kind == EntryKind::kSymlink ? ELOOP : ENOTDIR,
             printable(plan_.nodes.path(entry.node)) + ": refused: the archive makes its parent " +
                 printable(plan_.nodes.path(up)) + " " + kind_word(kind));
      }
    }
    // A hard link's source must still be a non-folder in the end; one that a
    // later entry replaced is staged aside for its links.
    for (std::size_t i = 0; i < plan_.entries.size(); ++i) {
      PlannedEntry &entry = plan_.entries[i];
      if ((entry.flags & kLinkSource) != 0 && (entry.flags & kLatest) == 0) {
        entry.flags |= kStageAside;
      }
    }
  }

  // The release's identity against the installed one's.
  void check_release() {
    // The manifest header is filled in before any return below, so it is complete even when the
    // versions are not compared.
    ManifestHeader &header = plan_.manifest;
    header.release = parse_release(release_text_);
    header.previous = previous_.release;
    header.local = parse_unit_local(unit_local_text_, std::string(kUnitLocalFile));
    if (release_text_.empty() || header.release.version.empty()) {
      note(std::string("the release names no version in ") + std::string(kReleaseFile) +
           ": installed without a check against the installed release's");
      return;
    }
    // Passes when the installed version is unknown, and also when both are equal, so the same
    // release can be installed again.
    const ReleaseId &installed = previous_.release;
    if (installed.version.empty() ||
        compare_versions(header.release.version, installed.version) >= 0) {
      return;
    }
    const std::string both = "release " + printable(header.release.version) +
                             " is older than the installed " + printable(installed.version);
    if (!options_.allow_downgrade) fail(EDOM, "refused: " + both);
    note("installing an older release, as asked: " + both);
  }

  void mark_unit_local() {
    // The previous release's list counts too: what the unit owned until now stays protected when
    // the new release no longer lists it. A node that only this call makes carries no release
    // flag, and decide leaves it alone.
    for (const auto *list : {&plan_.manifest.local, &previous_.local}) {
      for (const UnitLocalPath &local : *list) {
        const NodeId id = plan_.nodes.add_path(local.path);
        node(id).flags |= local.tree ? kLocalTree : kLocalPath;
      }
    }
  }

  // ---- The root --------------------------------------------------------------

  std::uint16_t add_file_system(const std::string &top, int fd) {
    // The descriptor is used only during the call. The number returned is the planner's own, which
    // finish_file_systems later replaces.
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail_errno(workspace_.shown(top) + ": fstat");
    struct statvfs vfs {};
    FileSystem fs;
    fs.top = top;
    fs.device = st.st_dev;
    fs.mount = mount_id(fd, "");
    if (::fstatvfs(fd, &vfs) == 0) {
      // f_blocks counts units of f_frsize: 1000 blocks of 4096 bytes give 4096000. The cast comes
      // first so that the product is computed in 64 bits.
      fs.capacity = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    }
    file_systems_.push_back(std::move(fs));
    return static_cast<std::uint16_t>(file_systems_.size() - 1);
  }

  // Describes a symbolic link itself, not its target. Only a missing path gives false; any other
  // error ends the planning, because taking it for a free place could lead to a wrong action.
  bool lookup(NodeId id, struct stat &st) {
    const std::string path = plan_.nodes.path(id);
    if (::fstatat(workspace_.root(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno != ENOENT) fail_errno(workspace_.shown(path) + ": stat");
    return false;
  }

  // Whether the found folder id starts another file system; a volatile one
  // makes it skipped.
  void check_mount(NodeId id, const struct stat &st) {
    const std::uint16_t outer = plan_.inner_file_system(node(id).parent);
    // This reference must not be used after add_file_system, whose push_back may move the vector's
    // elements.
    const FileSystem &fs = file_systems_[outer];
    const std::string path = plan_.nodes.path(id);
    const UniqueFd fd = open_folder(workspace_.root(), path);
    if (!fd) fail_errno(workspace_.shown(path) + ": open");
    // A bind mount can show the same device number as the folder around it; the mount id tells
    // them apart. Where either id is 0, the device number alone decides.
    const std::uint64_t mount = fs.mount != 0 ? mount_id(fd.get(), "") : 0;
    if (st.st_dev == fs.device && (mount == 0 || mount == fs.mount)) return;
    if (const char *type = volatile_file_system(fd.get(), workspace_.shown(path))) {
      // The caller returns at once on this action, and nodes below take it over from their parent.
      node(id).action = Action::kSkip;
      volatile_mounts_.push_back({id, type});
      return;
    }
    node(id).flags |= kMountTop;
    plan_.mount_tops.emplace_back(id, add_file_system(path, fd.get()));
  }

  // kUnderLocal is passed down by decide, so for a node not yet decided only its own two marks
  // count. That is enough for foreign_below, which meets the top of a local subtree before
  // anything inside it.
  [[nodiscard]] bool local(NodeId id) const {
    return (plan_.nodes[id].flags & (kLocalPath | kLocalTree | kUnderLocal)) != 0;
  }

  // The first path below the folder id on the root that the previous
  // release did not install (or that this one or the unit keeps), if any.
  std::optional<std::string> foreign_below(NodeId id, int fd) {
    // Opens the folder anew because a duplicate of fd would share its read position. The listing
    // gets a duplicate of own, since fdopendir takes over its descriptor, while own still serves
    // the calls below.
    const UniqueFd own(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own) fail_errno(shown(id) + ": open");
    struct stat self {};
    if (::fstat(own.get(), &self) != 0) fail_errno(shown(id) + ": fstat");
    DirPtr listing(::fdopendir(::fcntl(own.get(), F_DUPFD_CLOEXEC, 0)));
    if (!listing) fail_errno(shown(id) + ": opendir");
    // readdir returns null both at the end and on failure, and only errno tells which. It is
    // cleared here and again after the calls further down that may set it.
    errno = 0;
    while (const dirent *item = ::readdir(listing.get())) {
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      const NodeId child = plan_.nodes.find(id, name);
      const std::string child_path =
          plan_.nodes.path(id) + (id == kRootNode ? "" : "/") + std::string(name);
      // If the previous release installed "opt/x/a" and someone added "opt/x/b", the name "b" has
      // no node and "opt/x/b" is returned. An item that is known and unclaimed passes, and a
      // folder among them is searched in turn.
      if (child == kNoNode || (node(child).flags & kInPrevious) == 0 ||
          (node(child).flags & (kInRelease | kHoldsRelease)) != 0 || local(child)) {
        return child_path;
      }
      struct stat st {};
      if (::fstatat(own.get(), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        fail_errno(workspace_.shown(child_path) + ": stat");
      }
      if (!S_ISDIR(st.st_mode)) continue;
      if (st.st_dev != self.st_dev) return child_path;  // a mount: never moved
      const UniqueFd below(
          ::openat(own.get(), item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!below) fail_errno(workspace_.shown(child_path) + ": open");
      if (auto foreign = foreign_below(child, below.get())) return foreign;
      errno = 0;
    }
    if (errno != 0) fail_errno(shown(id) + ": readdir");
    return std::nullopt;
  }

  std::optional<std::string> foreign_below(NodeId id) {
    const UniqueFd fd = open_folder(workspace_.root(), plan_.nodes.path(id));
    if (!fd) fail_errno(shown(id) + ": open");
    return foreign_below(id, fd.get());
  }

  void keep_old_folder(NodeId id, const struct stat &st) {
    node(id).action = Action::kOldFolder;
    plan_.old_folders.emplace_back(id, metadata_of(st));
  }

  // A folder the release writes into must be root's, or have the owner the
  // archive gives it: another user's folder could change under the install.
  void check_owner(NodeId id, const struct stat &st) {
    // The lookup with at() cannot miss: decide comes here either for a folder entry of the
    // release, whose metadata add_entry kept, or for a folder without an entry. If the archive
    // gives uid 33, a folder of uid 33 or 0 passes and one of uid 1000 is refused.
    const std::uint32_t entry = node(id).entry;
    const bool listed = entry != kNoEntry && id != kRootNode;
    if (st.st_uid == 0 || (listed && st.st_uid == plan_.folder_metadata.at(entry).uid)) return;
    fail(EPERM, shown(id) + ": refused: a folder of uid " + std::to_string(st.st_uid) +
                    ", not root's" + (listed ? " nor the archive's owner's" : "") +
                    ": the install writes into no folder that another user can change");
  }

  // A folder the release needs that stays: the unit's own keeps its
  // metadata; any other must pass check_owner.
  void stay_as_folder(NodeId id, const struct stat &st, bool is_local) {
    if (is_local) {
      node(id).flags |= kKeepMetadata;
    } else {
      check_owner(id, st);
    }
    keep_old_folder(id, st);
  }

  // The parent must have been decided. The cases are tried in order: named by the release, on the
  // way to something it names, then known from the previous release only; a path that both
  // releases have is therefore treated as the new one's. What is found in the root is recorded in
  // the node first, since check_links uses it again.
  void decide(NodeId id) {
    Node &n = node(id);
    if (id == kRootNode) {
      struct stat st {};
      if (::fstat(workspace_.root(), &st) != 0) fail_errno(workspace_.root_shown() + ": fstat");
      n.found_type = kFoundFolder;
      n.found_ino = st.st_ino;
      n.found_uid = st.st_uid;
      n.flags |= kKeepMetadata;  // a "." entry leaves the root itself as it is
      keep_old_folder(id, st);
      return;
    }
    const Node &parent = node(n.parent);
    // Handed down one level at a time. kLocalPath is left out, as it covers only the path itself.
    if ((parent.flags & (kLocalTree | kUnderLocal)) != 0) n.flags |= kUnderLocal;
    // The file system that holds the node's name. For a mount point this is the outer one; its
    // contents lie on the inner one.
    n.file_system = plan_.inner_file_system(n.parent);
    // Neither release concerns this path, for instance one that is only on a unit-local list; its
    // action stays kNone.
    if ((n.flags & (kInRelease | kHoldsRelease | kInPrevious)) == 0) return;
    if (parent.action == Action::kSkip) {
      n.action = Action::kSkip;
      return;
    }
    // What the root holds here: only a folder that stays can hold anything.
    struct stat st {};
    // Below a folder that is new, replaced or removed nothing is looked up and found_type stays
    // kFoundNothing. An old path there gets no action of its own, since it goes with its folder.
    const bool parent_stays = parent.action == Action::kOldFolder;
    if (parent_stays && lookup(id, st)) {
      n.found_type = found_type_of(st.st_mode);
      n.found_ino = st.st_ino;
      n.found_uid = st.st_uid;
      if (S_ISDIR(st.st_mode)) {
        // Has to run before the cases below, which test kMountTop.
        check_mount(id, st);
        if (n.action == Action::kSkip) return;
      }
    }
    const bool is_local = local(id);
    const bool found = n.found_type != kFoundNothing;
    const bool found_folder = n.found_type == kFoundFolder;
    if ((n.flags & kInRelease) != 0) {
      const PlannedEntry &entry = plan_.entries[n.entry];
      // A local "etc/app.conf" that exists is skipped, but a missing one is installed like any
      // other file. Where both sides are folders the path goes on to stay_as_folder, so that the
      // release can still write below it.
      if (is_local && found && (!found_folder || !is_folder_kind(entry.kind))) {
        n.action = Action::kSkip;  // the unit's own, kept as it is
      } else if (is_folder_kind(entry.kind)) {
        if (found_folder) {
          stay_as_folder(id, st, is_local);
        } else {
          // Also taken when the root holds a file or a symbolic link here: the release has an
          // entry for the folder, so it may replace it.
          n.action = Action::kNewFolder;
        }
      } else if (found_folder) {
        if ((n.flags & kMountTop) != 0) {
          fail(EBUSY,
               shown(id) + ": refused: a mount point cannot become " + kind_word(entry.kind));
        }
        // A folder gives way only if everything in it came from the previous release. Without a
        // manifest nothing is known to, so only an empty folder passes.
        if (auto foreign = foreign_below(id)) {
          fail(EISDIR, shown(id) + ": refused: the folder cannot become " + kind_word(entry.kind) +
                           ": it holds " + workspace_.shown(*foreign) + ", which " +
                           (has_manifest_ ? "the previous release did not install"
                                          : "no recorded release installed"));
        }
        n.action = Action::kPlace;
      } else if (found && entry.kind != EntryKind::kHardlink) {
        // A hard link does not come here even when something is found: it gets kPlace for now, and
        // check_links has the last word.
        n.action = Action::kMaybeSame;
      } else {
        n.action = Action::kPlace;
      }
      return;
    }
    if ((n.flags & kHoldsRelease) != 0) {
      // The release names something below this folder but not the folder itself, so it has no
      // entry to take an owner or a mode from.
      if (found_folder) {
        stay_as_folder(id, st, is_local);
      } else if (!found) {
        n.action = Action::kNewFolder;
        n.flags |= kImplied;
      } else if (is_local) {
        n.action = Action::kSkip;
      } else {
        // Not replaced, unlike above, because no entry asks for a folder here. With "lib" a
        // symbolic link in the root, an archive that brings only "lib/x" is refused with ELOOP.
        fail(n.found_type == kFoundSymlink ? ELOOP : ENOTDIR,
             printable(plan_.nodes.path(id)) + ": refused: " + shown(id) +
                 (n.found_type == kFoundSymlink ? " is a symbolic link" : " is not a folder"));
      }
      return;
    }
    // The previous release's only: removed, unless the unit keeps it. A
    // folder that stays (the unit's own, a mount point, one that holds what
    // no release installed) may still lose what the previous release put in
    // it.
    if (!found) return;
    if (!found_folder) {
      if (!is_local) n.action = Action::kRemove;
      return;
    }
    // These become old folders, not kNone, because decide looks up children only below an old
    // folder; that lets the previous release's files inside still be removed.
    if (is_local || (n.flags & kMountTop) != 0) {
      keep_old_folder(id, st);
      n.flags |= kKeepMetadata;
      return;
    }
    // With "opt/x/a" from the previous release and "opt/x/b" added by hand, "opt/x" stays and "a"
    // later gets its own kRemove. Without a foreign item the folder is removed as one piece.
    if (auto foreign = foreign_below(id)) {
      note(shown(id) + ": kept: it holds " + workspace_.shown(*foreign) +
           ", which no release installed");
      keep_old_folder(id, st);
      n.flags |= kKeepMetadata;
      return;
    }
    n.action = Action::kRemove;
  }

  // Hard links join their source's file: one the install stages, or the
  // one the root holds when it holds the whole group already (the source's
  // path and every link's name the same file, compared while staging); then
  // nothing of the group is staged. Both on one file system.
  void check_links() {
    // Whether the root holds each source's group whole, as far as the plan
    // can tell: every link names the file that the source's path holds.
    std::unordered_map<std::uint32_t, bool> whole;
    // First pass: checks each link that will be installed and collects one verdict for each
    // source, keyed by the source's entry index.
    for (std::size_t i = 0; i < plan_.entries.size(); ++i) {
      const PlannedEntry &entry = plan_.entries[i];
      if (entry.kind != EntryKind::kHardlink || (entry.flags & kLatest) == 0) continue;
      const Node &link = node(entry.node);
      if (link.action == Action::kSkip) continue;
      const PlannedEntry &source = plan_.entries[entry.link_source];
      const Node &source_node = node(source.node);
      const std::string shown_link = printable(plan_.nodes.path(entry.node));
      const std::string shown_source = printable(plan_.nodes.path(source.node));
      const bool aside = (source.flags & kStageAside) != 0;
      // A source set aside is staged in any case, whatever becomes of its path. Otherwise its path
      // must be one that the install places or compares; one that is skipped offers no file to
      // join.
      if (!aside && source_node.action != Action::kPlace &&
          source_node.action != Action::kMaybeSame) {
        fail(EINVAL, shown_link + ": refused: a hard link to " + shown_source +
                         ", which this install leaves as it is");
      }
      if (source_node.file_system != link.file_system) {
        fail(EXDEV,
             shown_link + ": refused: a hard link to " + shown_source + " on another file system");
      }
      ++plan_.link_counts[entry.link_source];
      // Inode numbers suffice here, since both paths were just found to be on the same file
      // system. A source that is itself a hard link is never alike, so its group is staged.
      const bool alike = !aside && source.kind == EntryKind::kFile &&
                         source_node.action == Action::kMaybeSame &&
                         link.found_type == kFoundFile && link.found_ino == source_node.found_ino;
      // The first link sets the verdict and each later one can only turn it false. With the source
      // at inode 7 and links at 7 and 9, it goes from true to false, and all three paths are
      // placed.
      const auto [it, first] = whole.try_emplace(entry.link_source, alike);
      if (!first) it->second = it->second && alike;
    }
    // A second pass is needed because a verdict is final only after the last link of its group.
    // The conditions match the first pass, so at() finds each source.
    for (std::size_t i = 0; i < plan_.entries.size(); ++i) {
      const PlannedEntry &entry = plan_.entries[i];
      if (entry.kind == EntryKind::kHardlink && (entry.flags & kLatest) != 0 &&
          node(entry.node).action != Action::kSkip) {
        node(entry.node).action = whole.at(entry.link_source) ? Action::kMaybeSame : Action::kPlace;
      }
      // A group the root does not hold whole is staged whole.
      const auto group = whole.find(static_cast<std::uint32_t>(i));
      // The kLatest test protects a path whose source entry was replaced: its node belongs to the
      // later entry, and its action must not change for the links' sake.
      if (group != whole.end() && !group->second && (entry.flags & kLatest) != 0 &&
          node(entry.node).action == Action::kMaybeSame) {
        node(entry.node).action = Action::kPlace;
      }
    }
  }

  // Only the file systems that hold staging are named; sizes are checked
  // against them.
  void finish_file_systems() {
    // Marked even if nothing is staged on it, so the root's file system keeps number 0 in the
    // plan.
    file_systems_[0].used = true;
    for (NodeId id = 1; id < plan_.nodes.size(); ++id) {
      const Node &n = plan_.nodes[id];
      if (n.action == Action::kPlace || n.action == Action::kMaybeSame ||
          n.action == Action::kRemove || n.action == Action::kNewFolder) {
        file_systems_[n.file_system].used = true;
      }
    }
    for (std::size_t i = 0; i < plan_.entries.size(); ++i) {
      const PlannedEntry &entry = plan_.entries[i];
      // An entry set aside needs staging room on its path's file system, even though its path is
      // decided by another entry.
      if ((entry.flags & kStageAside) != 0) file_systems_[node(entry.node).file_system].used = true;
      if (entry.kind != EntryKind::kFile || entry.size == 0) continue;
      const Node &n = node(entry.node);
      // Content that is not going to be staged does not count: skipped paths, and replaced entries
      // that no link needs.
      if (n.action == Action::kSkip || (entry.flags & (kLatest | kStageAside)) == 0) continue;
      const FileSystem &fs = file_systems_[n.file_system];
      // Compares one file with the total size of the file system, so this catches only a file that
      // could not fit even on an empty one.
      if (fs.capacity != 0 && static_cast<std::uint64_t>(entry.size) > fs.capacity) {
        fail(EFBIG, printable(plan_.nodes.path(entry.node)) + ": refused: " +
                        std::to_string(entry.size) + " bytes, more than its file system holds");
      }
    }
    // Closes the gaps that unused file systems leave: with 0 and 2 used and 1 not, 2 becomes 1. An
    // unused one maps to 0, which no staged node can notice, as staging would have marked it used.
    std::vector<std::uint16_t> renumbered(file_systems_.size(), 0);
    for (std::size_t i = 0; i < file_systems_.size(); ++i) {
      if (!file_systems_[i].used) continue;
      renumbered[i] = static_cast<std::uint16_t>(plan_.file_systems.size());
      plan_.file_systems.push_back(file_systems_[i].top);
    }
    // Nodes and mount tops have to be renumbered together, since inner_file_system answers from
    // either of them.
    for (NodeId id = 0; id < plan_.nodes.size(); ++id) {
      node(id).file_system = renumbered[node(id).file_system];
    }
    for (auto &[top, fs] : plan_.mount_tops) fs = renumbered[fs];
  }

  void tell_skipped() {
    for (VolatileMount &mount : volatile_mounts_) {
      for (std::size_t i = 0; i < plan_.entries.size(); ++i) {
        const PlannedEntry &entry = plan_.entries[i];
        if (entry.kind == EntryKind::kSocket || (entry.flags & kLatest) == 0) continue;
        // Starts at the entry's own node, so an entry for the mount point itself counts as well.
        // Nothing below a skipped mount is examined for further mounts, so an entry is counted for
        // one mount at most.
        for (NodeId up = entry.node; up != kNoNode; up = node(up).parent) {
          if (up == mount.node) {
            ++mount.skipped;
            break;
          }
        }
      }
      note(shown(mount.node) + ": " + std::to_string(mount.skipped) +
           (mount.skipped == 1 ? " entry" : " entries") + " not installed: a " + mount.type +
           " mount, whose content does not survive a reboot");
    }
    if (sockets_ > 0) {
      note(std::to_string(sockets_) + (sockets_ == 1 ? " socket" : " sockets") +
           " not installed, as tar -x makes none");
    }
  }

  // Both are references, so the workspace and the options must outlive the planner; make_plan uses
  // it within a single expression.
  const Workspace &workspace_;
  const InstallOptions &options_;
  Plan plan_;
  // The installed release's header, from its manifest or, without one, from the root's own release
  // files.
  ManifestHeader previous_;
  // Affects only the wording of a refusal in decide.
  bool has_manifest_ = false;
  std::string release_text_;
  std::string unit_local_text_;
  std::size_t sockets_ = 0;
  // Numbered in the order found. Nodes and mount tops use these numbers until finish_file_systems
  // replaces them with those of the plan.
  std::vector<FileSystem> file_systems_;
  std::vector<VolatileMount> volatile_mounts_;
};

}  // namespace

// The file system on which the contents of folder lie, while the node's own field names the one
// that holds the folder's name. For a file system mounted at "boot" the field may say 0 and this
// gives 1. The list is searched only for mount points; other folders answer from the field.
std::uint16_t Plan::inner_file_system(NodeId folder) const {
  if ((nodes[folder].flags & kMountTop) != 0) {
    for (const auto &[top, fs] : mount_tops) {
      if (top == folder) return fs;
    }
  }
  return nodes[folder].file_system;
}

// False for what lies directly in a new folder, since that folder is placed whole with its
// contents. For a new "opt/x" with a file "a" in an existing "opt", "opt/x" gives true and
// "opt/x/a" false. The root has no parent and gives true.
bool staged_at_top(const Plan &plan, NodeId node) {
  const NodeId parent = plan.nodes[node].parent;
  return parent == kNoNode || plan.nodes[parent].action != Action::kNewFolder;
}

Plan make_plan(const Workspace &workspace, int archive_fd, const InstallOptions &options) {
  return Planner(workspace, options).run(archive_fd);
}

}  // namespace t42::install
