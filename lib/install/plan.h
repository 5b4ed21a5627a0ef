// What an install will do, decided from the archive's headers, the previous
// release's manifest and the root as it stands, before anything is written:
// the first of the two reads of the archive. Every refusal happens here.
//
// Each path is a node (node_table.h) with an Action:
//   kOldFolder   a folder that stays (the archive's metadata, if it lists
//                it, applied in the switch; its mtime restored by a rollback)
//   kNewFolder   a folder made whole in the staging folder of its file
//                system and put in place by one rename (with everything
//                below it); also a folder that replaces a non-folder
//   kPlace       a non-folder staged and put in place, exchanged with what
//                the path holds, which is kept as the backup
//   kMaybeSame   a non-folder that the path may hold already: compared while
//                staging, left alone when equal (re-timed when only its
//                modification time differs), else placed; a hard link of
//                the archive is one when it names the file its source's
//                path holds
//   kRemove      a path of the previous release only: moved into the
//                staging folder by the switch (with all below it)
//   kSkip        left as it is: on a mount whose content a reboot loses, or
//                a unit-local path that the unit holds
// A node is staged at the top of its file system's staging folder (s<N>)
// when its parent stays, else inside its parent's staged folder.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive_reader.h"
#include "manifest.h"
#include "node_table.h"
#include "workspace.h"

namespace t42::install {

inline constexpr std::uint32_t kNoEntry = UINT32_MAX;

// Entry flags.
inline constexpr std::uint8_t kLatest = 1U << 0;      // the entry that decides its path
inline constexpr std::uint8_t kLinkSource = 1U << 1;  // a hard link of the archive names it
inline constexpr std::uint8_t kStageAside = 1U << 2;  // a link source no path keeps: h<entry>

// One archive entry as the second read stages it. Its metadata comes again
// with that read; the plan keeps only what it decides by.
struct PlannedEntry {
  NodeId node = kRootNode;
  std::uint32_t link_source = kNoEntry;  // a hard link's earlier entry
  std::int64_t size = 0;                 // a file's size
  EntryKind kind = EntryKind::kFile;
  std::uint8_t flags = 0;
};

// What an install, recovery or rollback has to say beyond its result.
using Notes = std::function<void(const std::string &line)>;

struct InstallOptions {
  Notes note;
  bool allow_downgrade = false;
};

struct Plan {
  NodeTable nodes;
  BlockVector<PlannedEntry> entries;
  // The tops of the file systems that hold staging, relative to the root:
  // [0] is "", the root's own, where the state lives too.
  std::vector<std::string> file_systems;
  // The file system below each mount top inside the root that stays.
  std::vector<std::pair<NodeId, std::uint16_t>> mount_tops;
  // What every folder that stays held before the install, by node.
  std::vector<std::pair<NodeId, Metadata>> old_folders;
  // The metadata of each folder entry that decides its path, by entry.
  std::unordered_map<std::uint32_t, Metadata> folder_metadata;
  // How many hard links of the archive name each file that one names, by
  // its entry: a group the root holds whole stays as it is.
  std::unordered_map<std::uint32_t, std::uint32_t> link_counts;
  // The new manifest's header.
  ManifestHeader manifest;

  // The file system that holds the children of folder.
  [[nodiscard]] std::uint16_t inner_file_system(NodeId folder) const;
};

// Reads the previous manifest (if the root has one) and every header of the
// archive at fd (from its current position), and decides each path against
// the root. Throws an Error for an archive that cannot be read, an entry it
// refuses, or a release older than the installed one (EDOM, unless
// allow_downgrade).
Plan make_plan(const Workspace &workspace, int archive_fd, const InstallOptions &options);

// Whether the node's object is staged at the top of its file system's
// staging folder (its parent stays), rather than inside its parent's.
bool staged_at_top(const Plan &plan, NodeId node);

}  // namespace t42::install
