// The paths an install deals with (the release's, their folders, the
// previous release's), each stored once: a node is one name inside its
// parent's node, so a path costs the bytes of its last component and a few
// words, whatever its depth. Nodes and names live in blocks that never
// move, so growing copies none of them; only the hash index doubles and is
// rehashed.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace t42::install {

using NodeId = std::uint32_t;
inline constexpr NodeId kRootNode = 0;
inline constexpr NodeId kNoNode = UINT32_MAX;

// A vector whose elements live in fixed blocks: push_back never moves them.
template <typename T, std::size_t kBlock = 4096>
class BlockVector {
 public:
  T &operator[](std::size_t i) { return blocks_[i / kBlock][i % kBlock]; }
  const T &operator[](std::size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }

  T &push_back(T value) {
    if (size_ % kBlock == 0) blocks_.push_back(std::make_unique<T[]>(kBlock));
    T &slot = blocks_.back()[size_ % kBlock];
    slot = std::move(value);
    ++size_;
    return slot;
  }

  void clear() {
    blocks_.clear();
    size_ = 0;
  }

 private:
  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t size_ = 0;
};

// What an install decides for a path; see plan.h.
enum class Action : std::uint8_t {
  kNone,       // nothing to do here
  kSkip,       // left as it is: on a mount that a reboot empties, or the unit's own
  kOldFolder,  // a folder that stays; its metadata may change
  kNewFolder,  // a folder made in the staging folder, placed whole
  kPlace,      // a non-folder staged and placed over what the path holds
  kMaybeSame,  // a non-folder the root may hold already: compared while staging
  kRemove,     // the previous release's only: moved into the staging folder
};

// Node flags.
inline constexpr std::uint16_t kInRelease = 1U << 0;     // an archive entry names it
inline constexpr std::uint16_t kHoldsRelease = 1U << 1;  // a folder on the way to one
inline constexpr std::uint16_t kInPrevious = 1U << 2;    // the previous manifest lists it
inline constexpr std::uint16_t kLocalPath = 1U << 3;     // a unit-local path
inline constexpr std::uint16_t kLocalTree = 1U << 4;     // the top of a unit-local subtree
inline constexpr std::uint16_t kUnderLocal = 1U << 5;    // inside a unit-local subtree
inline constexpr std::uint16_t kMountTop = 1U << 6;      // another file system starts here
inline constexpr std::uint16_t kKeepMetadata = 1U << 7;  // an old folder the unit keeps as it is
inline constexpr std::uint16_t kImplied = 1U << 8;       // a new folder no entry lists

struct Node {
  std::uint32_t name = 0;  // in the table's names
  NodeId parent = kNoNode;
  std::uint32_t entry = UINT32_MAX;  // the archive entry that decides it
  std::uint32_t found_uid = 0;
  std::uint64_t found_ino = 0;
  std::uint16_t file_system = 0;  // the file system that holds it
  std::uint16_t flags = 0;
  std::uint8_t found_type = 0;  // what the root holds here (FoundType)
  Action action = Action::kNone;
};

// What the root holds at a path, as the plan saw it.
enum FoundType : std::uint8_t {
  kFoundNothing = 0,
  kFoundFile,
  kFoundFolder,
  kFoundSymlink,
  kFoundOther,  // a device, FIFO or socket
};

// The FoundType of an object of st_mode mode.
constexpr FoundType found_type_of(mode_t mode) {
  if (S_ISREG(mode)) return kFoundFile;
  if (S_ISDIR(mode)) return kFoundFolder;
  if (S_ISLNK(mode)) return kFoundSymlink;
  return kFoundOther;
}

class NodeTable {
 public:
  NodeTable();

  // The node of name inside parent, made when there is none.
  NodeId child(NodeId parent, std::string_view name);
  // The node of name inside parent, or kNoNode.
  [[nodiscard]] NodeId find(NodeId parent, std::string_view name) const;
  // The node of a normal path ("" for the root), made with its parents.
  NodeId add_path(std::string_view path);
  // The node of a normal path, or kNoNode.
  [[nodiscard]] NodeId find_path(std::string_view path) const;

  Node &operator[](NodeId id) { return nodes_[id]; }
  const Node &operator[](NodeId id) const { return nodes_[id]; }
  [[nodiscard]] std::size_t size() const { return nodes_.size(); }

  [[nodiscard]] std::string_view name(NodeId id) const;
  // The path relative to the root ("" for the root itself).
  [[nodiscard]] std::string path(NodeId id) const;
  // The path of id relative to ancestor's folder (ancestor must be one).
  [[nodiscard]] std::string path_below(NodeId ancestor, NodeId id) const;

 private:
  static constexpr std::size_t kNameBlock = 64 * 1024;

  std::uint32_t store_name(std::string_view name);
  [[nodiscard]] std::size_t slot_of(NodeId parent, std::string_view name) const;
  void grow_index();

  BlockVector<Node> nodes_;
  std::vector<std::unique_ptr<char[]>> name_blocks_;
  std::size_t name_used_ = kNameBlock;  // in the last block: full before the first
  std::vector<NodeId> index_;           // open addressing, kNoNode where empty
};

}  // namespace t42::install
