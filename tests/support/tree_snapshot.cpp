/*
 * Records a folder tree as a sorted map from relative path to node, and describes how two such
 * maps differ. Walker goes depth first from the root, adding a node for each path and counting
 * hard-link groups as it meets them; run clears the groups that turn out to have one member. Nodes
 * are compared on every field, so the walk itself must leave out what should not count, such as
 * folder mtimes.
 */
#include "tree_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "support/resource.h"

namespace t42::test {

namespace {

[[noreturn]] void fail(const std::string &what) {
  // Uses errno as it stands, so call this directly after the failing call.
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// FNV-1a: enough to tell contents apart in a test.
std::uint64_t digest_of(const std::string &path) {
  // O_NOFOLLOW makes the open fail if a link has taken the file's place since lstat.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) fail(path);
  std::uint64_t hash = 14695981039346656037ULL;
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) fail(path);
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      // The product is meant to wrap at 64 bits. An empty file keeps the starting value, so its
      // digest differs from the 0 of nodes that are not files.
      hash = (hash ^ buffer[static_cast<std::size_t>(i)]) * 1099511628211ULL;
    }
  }
  return hash;
}

class Walker {
 public:
  Walker(std::string root, const SnapshotOptions &options)
      : root_(std::move(root)), options_(options) {}

  TreeSnapshot run() {
    visit("");
    // A link from outside the tree (or from a skipped folder) makes no group.
    for (auto &[path, node] : snapshot_) {
      if (!node.group.empty() && members_[node.group] < 2) node.group.clear();
    }
    // Moves the result out, so a Walker runs only once.
    return std::move(snapshot_);
  }

 private:
  void visit(const std::string &relative) {
    const std::string path = relative.empty() ? root_ : root_ + "/" + relative;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) fail(path);
    TreeNode node;
    node.mode = st.st_mode & 07777;
    node.uid = st.st_uid;
    node.gid = st.st_gid;
    node.mtime_sec = st.st_mtim.tv_sec;
    node.mtime_nsec = st.st_mtim.tv_nsec;
    if (S_ISDIR(st.st_mode)) {
      node.type = 'd';
      if (!options_.folder_mtimes) node.mtime_sec = node.mtime_nsec = 0;
    } else {
      // Folders keep size 0, since their reported size depends on the filesystem and not only on
      // their entries.
      node.size = st.st_size;
      if (S_ISREG(st.st_mode)) {
        node.type = 'f';
        node.digest = digest_of(path);
      } else if (S_ISLNK(st.st_mode)) {
        node.type = 'l';
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        const ssize_t got = ::readlink(path.c_str(), target.data(), target.size());
        if (got < 0) fail(path);
        target.resize(static_cast<std::size_t>(got));
        node.link = target;
      } else {
        node.type = 'o';
      }
      if (st.st_nlink > 1) {
        // Inode numbers are unique only within a device, so the key holds both. The first path
        // visited names the group: if "a" and "b/c" share an inode, both get "a".
        const auto [it, inserted] = groups_.try_emplace({st.st_dev, st.st_ino}, relative);
        node.group = it->second;
        ++members_[node.group];
      }
    }
    snapshot_.emplace(relative, node);
    // A root that is itself a symbolic link ends here too, as a single node.
    if (node.type != 'd') return;
    std::vector<std::string> names;
    DirPtr listing(::opendir(path.c_str()));
    if (!listing) fail(path);
    // readdir returns null both at the end and on error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    while (const dirent *entry = ::readdir(listing.get())) {
      const std::string name = entry->d_name;
      // Skipped names match at any depth, but the root's own name is not tested.
      if (name != "." && name != ".." && options_.skip.count(name) == 0) names.push_back(name);
    }
    if (errno != 0) fail(path + ": readdir");
    // Closed before the recursion, so that a deep tree does not hold one descriptor per level.
    listing.reset();
    // Sorted, so that a hard-link group is named alike in any two trees.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) visit(relative.empty() ? name : relative + "/" + name);
  }

  std::string root_;
  // Only a reference: the options must outlive the Walker, as they do within snapshot_tree's
  // single expression.
  const SnapshotOptions &options_;
  TreeSnapshot snapshot_;
  std::map<std::pair<dev_t, ino_t>, std::string> groups_;
  std::map<std::string, int> members_;
};

std::string describe(const TreeNode &n) {
  std::string text(1, n.type);
  // The mode is printed in decimal, so 0644 reads as 420.
  text += " mode " + std::to_string(n.mode) + " owner " + std::to_string(n.uid) + ":" +
          std::to_string(n.gid) + " size " + std::to_string(n.size) + " digest " +
          std::to_string(n.digest) + " mtime " + std::to_string(n.mtime_sec) + "." +
          std::to_string(n.mtime_nsec);
  if (!n.link.empty()) text += " -> " + n.link;
  if (!n.group.empty()) text += " group " + n.group;
  return text;
}

}  // namespace

TreeSnapshot snapshot_tree(const std::string &root, const SnapshotOptions &options) {
  return Walker(root, options).run();
}

std::string tree_difference(const TreeSnapshot &expected, const TreeSnapshot &actual) {
  std::string text;
  for (const auto &[path, node] : expected) {
    const auto found = actual.find(path);
    if (found == actual.end()) {
      text += "missing: '" + path + "' (" + describe(node) + ")\n";
    } else if (!(found->second == node)) {
      text += "differs: '" + path + "': expected " + describe(node) + ", got " +
              describe(found->second) + "\n";
    }
  }
  // The first pass cannot see paths that only actual has. A renamed file therefore gives two
  // lines, one missing and one extra.
  for (const auto &[path, node] : actual) {
    if (expected.count(path) == 0) text += "extra: '" + path + "' (" + describe(node) + ")\n";
  }
  return text;
}

}  // namespace t42::test
