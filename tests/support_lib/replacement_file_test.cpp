// ReplacementFile (support/replacement_file.h) in a scratch folder: what
// the name holds after a commit, a refused commit and a discard, and that
// nothing else is ever left in the folder, for both kinds of file it writes
// to (unnamed, and a fixed stand-in name).
#include "support/replacement_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "support/file_io.h"
#include "support/resource.h"
#include "test_support.h"

namespace {

using t42::ReplacementFile;
using t42::UniqueFd;
using t42::test::read_text;
using t42::test::ScratchDir;
using t42::test::write_file;
using Step = ReplacementFile::Step;

std::set<std::string> entries(const std::string &folder) {
  std::set<std::string> names;
  const t42::DirPtr listing(::opendir(folder.c_str()));
  EXPECT_TRUE(listing) << folder;
  if (!listing) return names;
  while (const dirent *entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  return names;
}

ReplacementFile write_new(int dirfd, const std::string &name, const std::string &text,
                          const ReplacementFile::Options &options) {
  ReplacementFile file = ReplacementFile::at(dirfd, name, options);
  EXPECT_TRUE(file) << name << ": " << std::strerror(errno);
  if (file) {
    EXPECT_TRUE(t42::write_all(file.fd(), text.data(), text.size()));
  }
  return file;
}

struct Kind {
  const char *name;
  const char *stand_in;  // "" for an unnamed file
};
constexpr Kind kKinds[] = {{"unnamed file", ""}, {"fixed stand-in", "record.new"}};

TEST(ReplacementFile, NameHoldsOldOrWholeNewAndNothingElseStays) {
  struct Case {
    const char *name;
    bool old_file;  // a file stands at the name before
    unsigned flags;
    bool commit;  // else discarded
    Step expected;
    const char *after;  // what the name holds, nullptr for nothing
  };
  const Case cases[] = {
      {"new name", false, 0, true, Step::kNone, "new"},
      {"over a file", true, 0, true, Step::kNone, "new"},
      {"synced, over a file", true, ReplacementFile::kSyncFile | ReplacementFile::kSyncFolder, true,
       Step::kNone, "new"},
      {"no-replace, new name", false, ReplacementFile::kNoReplace, true, Step::kNone, "new"},
      {"no-replace, over a file", true, ReplacementFile::kNoReplace, true, Step::kPlace, "old"},
      {"discarded", true, 0, false, Step::kNone, "old"},
      {"discarded, new name", false, 0, false, Step::kNone, nullptr},
  };
  for (const Kind &kind : kKinds) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ", " + c.name);
      const ScratchDir dir;
      const std::string path = dir.file("record");
      if (c.old_file) write_file(path, std::string("old"));
      // A stand-in left by a run that was killed is taken over and cut short.
      if (*kind.stand_in != '\0') write_file(dir.file(kind.stand_in), std::string("left over"));
      {
        ReplacementFile file =
            write_new(AT_FDCWD, path, "new", {.flags = c.flags, .stand_in = kind.stand_in});
        if (c.commit) {
          errno = 0;
          EXPECT_EQ(file.commit(), c.expected);
          if (c.expected == Step::kPlace) {
            EXPECT_EQ(errno, EEXIST);
          }
        } else {
          // Until the end, the name shows nothing of the new file.
          EXPECT_EQ(t42::test::exists(path) ? read_text(path) : "", c.old_file ? "old" : "");
          errno = ENOSPC;
          file.discard();
          EXPECT_EQ(errno, ENOSPC);  // a failure reported after it keeps its errno
        }
      }
      const std::set<std::string> expected =
          c.after == nullptr ? std::set<std::string>{} : std::set<std::string>{"record"};
      EXPECT_EQ(entries(dir.path()), expected);
      if (c.after != nullptr) {
        EXPECT_EQ(read_text(path), c.after);
      }
    }
  }
}

// The name is replaced, never followed: a symbolic link planted there gives
// way, and what it pointed at keeps its bytes.
TEST(ReplacementFile, ReplacesALinkAtTheNameNotItsTarget) {
  for (const Kind &kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const ScratchDir dir;
    write_file(dir.file("target"), std::string("target"));
    ASSERT_EQ(::symlink("target", dir.file("record").c_str()), 0);
    ReplacementFile file =
        write_new(AT_FDCWD, dir.file("record"), "new", {.stand_in = kind.stand_in});
    EXPECT_EQ(file.commit(), Step::kNone);
    struct stat st {};
    ASSERT_EQ(::lstat(dir.file("record").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_text(dir.file("record")), "new");
    EXPECT_EQ(read_text(dir.file("target")), "target");
  }
}

// The at() form: a name relative to a folder's descriptor, with a folder
// part or without, and the mode asked for (less the umask).
TEST(ReplacementFile, NamesRelativeToAFolderWithTheModeAsked) {
  for (const Kind &kind : kKinds) {
    for (const char *name : {"record", "sub/record"}) {
      SCOPED_TRACE(std::string(kind.name) + ", " + name);
      const ScratchDir dir;
      ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
      const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(folder.valid());
      const mode_t umask_before = ::umask(022);
      ReplacementFile file =
          write_new(folder.get(), name, "text",
                    {.flags = ReplacementFile::kSyncFile | ReplacementFile::kSyncFolder,
                     .mode = 0640,
                     .stand_in = kind.stand_in});
      EXPECT_EQ(file.commit(), Step::kNone);
      ::umask(umask_before);
      EXPECT_EQ(read_text(dir.file(name)), "text");
      struct stat st {};
      ASSERT_EQ(::stat(dir.file(name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640U);
      EXPECT_EQ(entries(dir.path() + "/sub"), std::string(name) == "record"
                                                  ? std::set<std::string>{}
                                                  : std::set<std::string>{"record"});
    }
  }
}

TEST(ReplacementFile, AFolderThatCannotHoldItFailsWithErrno) {
  const ScratchDir dir;
  for (const Kind &kind : kKinds) {
    SCOPED_TRACE(kind.name);
    errno = 0;
    const ReplacementFile file =
        ReplacementFile::at(AT_FDCWD, dir.file("missing/record"), {.stand_in = kind.stand_in});
    EXPECT_FALSE(file);
    EXPECT_EQ(errno, ENOENT);
  }
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{});
}

}  // namespace
