/*
 * Runs system_cmd, cp_sh, extract and folder_init with real tools and checks both their return
 * values and what they leave on disk. The ShellTest fixture moves the process into a scratch
 * folder before a test and back afterwards, so the relative names used here resolve inside it.
 * Calls that may print go through capture, whose lambdas hand results back through variables
 * captured by reference. A negative result is a failure; folder_init also answers 0 or a count for
 * a path that already exists.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <t42/utils.h>
#include "test_support.h"

namespace {

using t42::test::capture;
using t42::test::exists;
using t42::test::read_file;
using t42::test::read_text;
using t42::test::ScratchDir;
using t42::test::write_file;

// Packs folder (a plain name) into archive with the real tar tool. Runs
// through system(): unlike fork(), it also works in a test program that runs
// under qemu user emulation.
void make_archive(const std::string &archive, const std::string &folder) {
  // The names go into the command unquoted, so they must hold no blanks or shell characters. A
  // failed ASSERT only leaves this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // as well.
  ASSERT_EQ(std::system(("tar cf " + archive + " " + folder).c_str()), 0);
}

bool is_dir(const std::string &path) {
  // lstat does not follow links, so a link to a folder gives false.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs in its scratch folder, so that relative paths, and anything a path
// might wrongly run ("touch marker"), land there.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    saved_cwd_ = cwd;
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  }
  // GoogleTest calls this before it destroys the fixture's members, so the process has left the
  // scratch folder by the time dir_ goes.
  void TearDown() override { ASSERT_EQ(::chdir(saved_cwd_.c_str()), 0); }

  ScratchDir dir_;
  std::string saved_cwd_;
};

TEST_F(ShellTest, SystemCmdMapsHowTheShellEnded) {
  // Exit code 0 becomes 1 and another code n becomes -n. A signal s counts as code 128 + s, so
  // SIGKILL, number 9, gives -137. In the kill commands $$ is the shell's own process id, so the
  // shell itself dies.
  const struct {
    const char *cmd;
    int expected;
  } cases[] = {
      {"exit 0", 1},
      {"exit 1", -1},
      {"exit 3", -3},
      {"exit 255", -255},
      {"no-such-tool-t42", -127},
      {"kill -KILL $$", -(128 + 9)},  // ended by a signal: a failure
      {"kill -TERM $$", -(128 + 15)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cmd);
    int result = 0;
    capture([&] { result = system_cmd(c.cmd); });
    EXPECT_EQ(result, c.expected);
  }
}

TEST_F(ShellTest, CpShCopiesWithTheCpTool) {
  write_file("src", std::string("content"));
  EXPECT_EQ(cp_sh("src", dir_.file("dst").c_str()), 1);
  EXPECT_EQ(read_text("dst"), "content");

  int result = 0;
  const auto out = capture([&] { result = cp_sh("missing", "dst2"); });
  EXPECT_LT(result, 0);
  EXPECT_FALSE(exists("dst2"));
  EXPECT_NE(out.err.find("missing"), std::string::npos) << out.err;
}

TEST_F(ShellTest, ExtractUnpacksWithTheTarTool) {
  ASSERT_EQ(::mkdir("tree", 0755), 0);
  ASSERT_EQ(::mkdir("tree/sub", 0755), 0);
  write_file("tree/top", std::string("top"));
  write_file("tree/sub/inner", std::string("inner"));
  ASSERT_NO_FATAL_FAILURE(make_archive("a.tar", "tree"));
  ASSERT_EQ(::mkdir("out", 0755), 0);

  EXPECT_EQ(extract("a.tar", dir_.file("out").c_str()), 1);
  EXPECT_EQ(read_text("out/tree/top"), "top");
  EXPECT_EQ(read_text("out/tree/sub/inner"), "inner");

  int result = 0;
  capture([&] { result = extract("missing.tar", "out"); });
  EXPECT_LT(result, 0);
  capture([&] { result = extract("a.tar", "no-such-folder"); });
  EXPECT_LT(result, 0);
  EXPECT_FALSE(exists("no-such-folder"));
}

// Every path reaches the tool as one argument, and nothing in it runs.
TEST_F(ShellTest, PathsAreNeverSplitNorRun) {
  write_file("payload", std::string("payload"));
  ASSERT_NO_FATAL_FAILURE(make_archive("payload.tar", "payload"));
  // Each entry also becomes part of longer names such as name + ".copy", so it must hold no slash,
  // and 240 letters plus five stay below the 255 bytes that Linux file systems commonly allow for
  // one name.
  const std::string names[] = {
      "two words",
      "it's",
      "say \"hi\"",
      "$(touch marker)",
      "`touch marker`",
      "x; touch marker",
      "x && touch marker #",
      "$HOME *",
      "back\\slash",
      "line\nbreak",
      "-r",                   // not an option
      "host:a",               // not a remote tar archive
      std::string(240, 'L'),  // commands far longer than 253 characters
  };
  for (const auto &name : names) {
    SCOPED_TRACE(name);
    write_file(name, name);
    write_file(name + ".tar", read_file("payload.tar"));
    const std::string unpacked = name + "_out";
    ASSERT_EQ(::mkdir(unpacked.c_str(), 0755), 0);

    int copied = 0;
    int extracted = 0;
    int created = 0;
    int created_abs = 0;
    std::string nested = name + "_dir/";
    nested += name;
    const auto out = capture([&] {
      copied = cp_sh(name.c_str(), (name + ".copy").c_str());
      extracted = extract((name + ".tar").c_str(), unpacked.c_str());
      created = folder_init(nested.c_str(), 0);
      created_abs = folder_init(dir_.file(name + "_abs").c_str(), 1);
    });
    EXPECT_EQ(out.out + out.err, "");
    EXPECT_EQ(copied, 1);
    EXPECT_EQ(read_text(name + ".copy"), name);
    EXPECT_EQ(extracted, 1);
    EXPECT_EQ(read_text(unpacked + "/payload"), "payload");
    EXPECT_EQ(created, 1);
    EXPECT_TRUE(is_dir(nested));
    EXPECT_EQ(created_abs, 1);
    EXPECT_TRUE(is_dir(name + "_abs"));
    // Stops at once, because a marker left behind would make the later names fail too.
    ASSERT_FALSE(exists("marker"));
  }
}

TEST_F(ShellTest, FolderInitCreatesMissingFoldersWhateverTheFlag) {
  for (const int clear : {0, 1, 2}) {
    SCOPED_TRACE("clear " + std::to_string(clear));
    const std::string path = "new" + std::to_string(clear) + "/a/b";
    EXPECT_EQ(folder_init(path.c_str(), clear), 1);
    EXPECT_TRUE(is_dir(path));
  }
  // mkdir fails below a regular file.
  write_file("plain", std::string("x"));
  int result = 0;
  capture([&] { result = folder_init("plain/sub", 1); });
  EXPECT_LT(result, 0);
}

TEST_F(ShellTest, FolderInitOnAnExistingPath) {
  const auto fill = [] {
    // A case that did not clear leaves the folders in place, hence EEXIST is accepted; errno is
    // looked at only after mkdir has failed.
    ASSERT_TRUE(::mkdir("work", 0755) == 0 || errno == EEXIST);
    write_file("work/a", std::string("a"));
    write_file("work/b", std::string("b"));
    ASSERT_TRUE(::mkdir("work/sub", 0755) == 0 || errno == EEXIST);
    write_file("work/sub/c", std::string("c"));
  };
  write_file("plain", std::string("stays"));
  struct Case {
    const char *path;
    int clear;
    int expected;
    bool emptied;
  };
  // Of the flags tried, only 1 empties the folder, and work itself stays. Its subfolder sub goes
  // too, but neither sub nor sub/c adds to the count. A regular file gives 0 and keeps its text
  // even with flag 1.
  const Case cases[] = {
      {"work", 0, 0, false},  {"work", 2, 0, false},
      {"work", -1, 0, false}, {"work", 1, 2, true},  // counts the two files directly inside
      {"plain", 0, 0, false}, {"plain", 1, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.path) + " clear " + std::to_string(c.clear));
    ASSERT_NO_FATAL_FAILURE(fill());
    EXPECT_EQ(folder_init(c.path, c.clear), c.expected);
    EXPECT_TRUE(is_dir("work"));
    EXPECT_EQ(exists("work/a"), !c.emptied);
    EXPECT_EQ(exists("work/sub"), !c.emptied);
    EXPECT_EQ(read_text("plain"), "stays");
  }
}

}  // namespace
