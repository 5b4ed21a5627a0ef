/*
 * Keeps paths as a tree of nodes, one for each component, found through a hash index over the
 * parent's id and the name. Adding a node stores its name, appends the node and enters its id in
 * the index; ids are handed out in order and no node is taken out, so a parent's id is lower than
 * its children's. Paths are looked up from the root downwards, one component at a time, and built
 * again by following the parents upwards.
 */
#include "node_table.h"

#include <cstring>

namespace t42::install {

namespace {

// FNV-1a over the name, with the parent mixed into its starting value so that equal names in
// different folders spread out. The last step folds high bits into the low ones, which are the
// ones the index mask uses.
std::uint64_t hash_of(NodeId parent, std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325U ^ (std::uint64_t{parent} * 0x9e3779b97f4a7c15U);
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3U;
  }
  return hash ^ (hash >> 29);
}

}  // namespace

// The index size must stay a power of two, because slots are picked with a mask. The root becomes
// node 0 and is not entered in the index: it is no one's child.
NodeTable::NodeTable() : index_(1024, kNoNode) {
  Node root;
  root.name = store_name("");
  nodes_.push_back(root);
}

// The offset counts through all blocks: position 10 in the third block is 2 * 65536 + 10 = 131082,
// which name() divides back into block and position. The zero byte marks the end, so a name must
// not contain one.
std::uint32_t NodeTable::store_name(std::string_view name) {
  // Names are at most NAME_MAX bytes: one always fits in a block.
  if (name_used_ + name.size() + 1 > kNameBlock) {
    name_blocks_.push_back(std::make_unique_for_overwrite<char[]>(kNameBlock));
    name_used_ = 0;
  }
  char *at = name_blocks_.back().get() + name_used_;
  std::memcpy(at, name.data(), name.size());
  at[name.size()] = '\0';
  const auto offset =
      static_cast<std::uint32_t>((name_blocks_.size() - 1) * kNameBlock + name_used_);
  name_used_ += name.size() + 1;
  return offset;
}

std::string_view NodeTable::name(NodeId id) const {
  const std::uint32_t offset = nodes_[id].name;
  return name_blocks_[offset / kNameBlock].get() + offset % kNameBlock;
}

// Gives the slot that holds the node or the empty one where it belongs. The probing ends only
// because child keeps at least half of the index empty.
std::size_t NodeTable::slot_of(NodeId parent, std::string_view name) const {
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = static_cast<std::size_t>(hash_of(parent, name)) & mask;
  for (;;) {
    const NodeId id = index_[slot];
    if (id == kNoNode || (nodes_[id].parent == parent && this->name(id) == name)) return slot;
    slot = (slot + 1) & mask;
  }
}

void NodeTable::grow_index() {
  std::vector<NodeId> old(index_.size() * 2, kNoNode);
  old.swap(index_);
  const std::size_t mask = index_.size() - 1;
  for (const NodeId id : old) {
    if (id == kNoNode) continue;
    std::size_t slot = static_cast<std::size_t>(hash_of(nodes_[id].parent, name(id))) & mask;
    while (index_[slot] != kNoNode) slot = (slot + 1) & mask;
    index_[slot] = id;
  }
}

NodeId NodeTable::find(NodeId parent, std::string_view name) const {
  return index_[slot_of(parent, name)];
}

NodeId NodeTable::child(NodeId parent, std::string_view name) {
  std::size_t slot = slot_of(parent, name);
  if (index_[slot] != kNoNode) return index_[slot];
  // With 1024 slots this grows the index once 512 nodes exist: 513 * 2 is more than 1024. Growing
  // changes the mask, so the slot found before is no longer valid.
  if ((nodes_.size() + 1) * 2 > index_.size()) {
    grow_index();
    slot = slot_of(parent, name);
  }
  const auto id = static_cast<NodeId>(nodes_.size());
  Node node;
  node.name = store_name(name);
  node.parent = parent;
  nodes_.push_back(node);
  index_[slot] = id;
  return id;
}

// The path must be normal: an empty component, as in "a//b", would become a node with an empty
// name.
NodeId NodeTable::add_path(std::string_view path) {
  NodeId id = kRootNode;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    id = child(id, path.substr(start, end - start));
    start = end + 1;
  }
  return id;
}

NodeId NodeTable::find_path(std::string_view path) const {
  NodeId id = kRootNode;
  std::size_t start = 0;
  while (start < path.size() && id != kNoNode) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    id = find(id, path.substr(start, end - start));
    start = end + 1;
  }
  return id;
}

// Measures first, then fills from the end. For "usr/lib" the parts count 4 + 4, less one for the
// missing last slash: 7 bytes, all slashes at first; "lib" goes to 4 and "usr" to 0.
std::string NodeTable::path_below(NodeId ancestor, NodeId id) const {
  std::size_t length = 0;
  for (NodeId at = id; at != ancestor && at != kNoNode; at = nodes_[at].parent) {
    length += name(at).size() + 1;
  }
  // When id is the ancestor itself, length - 1 below would wrap around.
  if (length == 0) return {};
  std::string path(length - 1, '/');
  std::size_t end = path.size();
  for (NodeId at = id; at != ancestor && at != kNoNode; at = nodes_[at].parent) {
    const std::string_view part = name(at);
    end -= part.size();
    std::memcpy(path.data() + end, part.data(), part.size());
    if (end > 0) --end;
  }
  return path;
}

std::string NodeTable::path(NodeId id) const { return path_below(kRootNode, id); }

}  // namespace t42::install
