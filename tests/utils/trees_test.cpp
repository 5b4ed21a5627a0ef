/*
 * Checks delete_files and rmtree on a small tree built anew for the tests, with links that lead
 * out of it, back into it and nowhere. The return value is compared first, then the disk: what had
 * to go, what had to stay, and the folder outside, which shows whether a link was followed instead
 * of removed. Failures while building the tree are recorded by the Tree constructor and stop the
 * test in SetUp.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <t42/utils.h>
#include "test_support.h"

namespace {

using t42::test::exists;
using t42::test::read_text;
using t42::test::ScratchDir;
using t42::test::write_file;

// root/ holds two files, links to a folder outside the tree, to a folder
// inside it and to nothing, and a subfolder with its own files, folders and
// link. outside/ must survive whatever happens to root/.
class Tree {
 public:
  Tree() {
    // Parents come before their children, because mkdir creates one level at a time. EXPECT is
    // used since ASSERT cannot return from a constructor.
    for (const char *folder : {"root", "root/sub", "root/sub/deeper", "outside", "outside/inner"}) {
      EXPECT_EQ(::mkdir(dir_.file(folder).c_str(), 0755), 0) << folder;
    }
    for (const char *file : {"root/f1", "root/f2", "root/sub/g", "root/sub/deeper/h",
                             "outside/keep", "outside/inner/keep"}) {
      // A file holds its own relative name, so later checks can tell that the right file survived
      // unchanged.
      write_file(dir_.file(file), std::string(file));
    }
    link(outside(), "root/to_outside");
    link(outside(), "root/sub/to_outside");
    link(file("root/sub"), "root/to_sub");
    link(file("nowhere"), "root/dangling");
  }

  [[nodiscard]] std::string file(const std::string &name) const { return dir_.file(name); }
  [[nodiscard]] std::string root() const { return dir_.file("root"); }
  [[nodiscard]] std::string outside() const { return dir_.file("outside"); }

  void expect_outside_intact() const {
    EXPECT_EQ(read_text(file("outside/keep")), "outside/keep");
    EXPECT_EQ(read_text(file("outside/inner/keep")), "outside/inner/keep");
  }

 private:
  void link(const std::string &target, const char *name) {
    EXPECT_EQ(::symlink(target.c_str(), dir_.file(name).c_str()), 0) << name;
  }

  ScratchDir dir_;
};

class TreesTest : public ::testing::Test {
 protected:
  // tree_ is built before SetUp runs, so its failures are already known here and the test body is
  // skipped.
  void SetUp() override { ASSERT_FALSE(HasFailure()) << "the tree could not be built"; }

  Tree tree_;
};

TEST_F(TreesTest, DeleteFilesRemovesNonFoldersAndLinksAsLinks) {
  // Of the flags used in these tests only 1 recurses; 2 and -1 act like 0.
  for (const int recursive : {0, 2, -1}) {
    SCOPED_TRACE("recursive " + std::to_string(recursive));
    // A fresh tree for each flag, as the pass before has emptied its own.
    const Tree tree;
    // Two files and three links directly in root.
    EXPECT_EQ(delete_files(tree.root().c_str(), recursive), 5);
    for (const char *gone :
         {"root/f1", "root/f2", "root/to_outside", "root/to_sub", "root/dangling"}) {
      EXPECT_FALSE(exists(tree.file(gone))) << gone;
    }
    // The folder a removed link pointed to keeps its contents.
    EXPECT_EQ(read_text(tree.file("root/sub/g")), "root/sub/g");
    EXPECT_EQ(read_text(tree.file("root/sub/deeper/h")), "root/sub/deeper/h");
    EXPECT_TRUE(exists(tree.file("root/sub/to_outside")));
    tree.expect_outside_intact();
  }
}

TEST_F(TreesTest, RecursiveDeleteFilesEmptiesTheWholeTree) {
  // Still 5, although the files and the link below root/sub go too: only entries directly in the
  // folder are counted, and subfolders are not.
  EXPECT_EQ(delete_files(tree_.root().c_str(), 1), 5);
  EXPECT_TRUE(exists(tree_.root()));
  EXPECT_FALSE(exists(tree_.file("root/sub")));
  tree_.expect_outside_intact();
}

TEST_F(TreesTest, DeleteFilesOnWhatIsNoFolder) {
  const std::string file = tree_.file("root/f1");
  // A path that is no folder gives 0, the same as an empty folder would, and the file is left
  // alone.
  EXPECT_EQ(delete_files(file.c_str(), 1), 0);
  EXPECT_TRUE(exists(file));
  EXPECT_EQ(delete_files(tree_.file("missing").c_str(), 1), 0);
}

TEST_F(TreesTest, RmtreeRemovesTheTreeButNotWhatLinksPointTo) {
  EXPECT_EQ(rmtree(tree_.root().c_str()), 0);
  EXPECT_FALSE(exists(tree_.root()));
  tree_.expect_outside_intact();

  errno = 0;
  EXPECT_EQ(rmtree(tree_.root().c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  const std::string file = tree_.file("outside/keep");
  EXPECT_EQ(rmtree(file.c_str()), -1);
  // errno still holds ENOENT from the call above if rmtree does not set it, so a stale value
  // cannot pass here.
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_TRUE(exists(file));
}

// Joined paths far longer than 256 characters are neither cut nor refused.
TEST_F(TreesTest, LongPathsAreRemovedWhole) {
  std::string path = tree_.root();
  for (const char letter : {'a', 'b', 'c'}) {
    // Each name of 200 letters is within the usual limit for one name, while the four levels add
    // 804 characters to the root path, still below Linux's PATH_MAX of 4096.
    path += "/" + std::string(200, letter);
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  }
  write_file(path + "/" + std::string(200, 'f'), std::string("x"));
  EXPECT_EQ(rmtree(tree_.root().c_str()), 0);
  EXPECT_FALSE(exists(tree_.root()));
}

}  // namespace
