// A folder tree as a test compares it: for each path, its type, mode, owner,
// size, content digest, link target, hard-link group and mtime.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace t42::test {

struct TreeNode {
  char type = '?';  // 'f' file, 'd' folder, 'l' symbolic link, 'o' other
  unsigned mode = 0;
  unsigned uid = 0;
  unsigned gid = 0;
  long long size = 0;
  std::uint64_t digest = 0;  // of a file's content
  std::string link;          // a symbolic link's target
  std::string group;         // files with more than one link: the first path of the inode
  long long mtime_sec = 0;
  long mtime_nsec = 0;  // zero for folders unless they are compared

  bool operator==(const TreeNode &) const = default;
};

// Paths relative to the root ("" is the root itself), in order.
using TreeSnapshot = std::map<std::string, TreeNode>;

struct SnapshotOptions {
  // Folders' mtimes change whenever an entry is added or removed in them;
  // most comparisons leave them out.
  bool folder_mtimes = false;
  // Names left out wherever they appear, with all they hold.
  std::set<std::string> skip = {".t42-update"};
};

// Walks root without following symbolic links. Throws std::runtime_error
// when something cannot be read.
TreeSnapshot snapshot_tree(const std::string &root, const SnapshotOptions &options = {});

// The paths where two snapshots differ, one line each ("" when equal).
std::string tree_difference(const TreeSnapshot &expected, const TreeSnapshot &actual);

}  // namespace t42::test
