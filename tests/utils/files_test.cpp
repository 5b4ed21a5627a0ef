#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <t42/utils.h>
#include "support/resource.h"
#include "test_support.h"

namespace {

using t42::test::Bytes;
using t42::test::exists;
using t42::test::read_file;
using t42::test::read_text;
using t42::test::ScratchDir;
using t42::test::write_file;

// 2147483647, the largest offset or length an int argument can carry and the largest file size
// these functions are expected to accept.
constexpr int kMaxInt = std::numeric_limits<std::int32_t>::max();

// Returns only the permission, set-id and sticky bits; the mask 07777 drops the file type that
// st_mode also holds. If stat fails the test is marked failed but goes on, and the zeroed struct
// yields 0.
mode_t mode_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A sparse file of the given size; explicit 64-bit calls, so that a 32-bit
// test program can make files of 2 GiB and more as well.
void make_sparse(const std::string &path, off64_t size) {
  const t42::UniqueFd fd(::open64(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // A failed ASSERT returns from this helper only, not from the test that called it, so callers
  // wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_TRUE(fd.valid()) << path;
  ASSERT_EQ(::ftruncate64(fd.get(), size), 0) << path;
}

// The umask belongs to the whole process, so it is set to a fixed value before each test and put
// back afterwards, even when a test changes it or stops early at a failed ASSERT.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_umask_ = ::umask(022); }
  void TearDown() override { ::umask(saved_umask_); }

  ScratchDir dir_;
  mode_t saved_umask_ = 0;
};

// The expected mode is the function's own creation bits with the umask bits removed. For cp under
// 027 that is 0666 & ~027 = 0640, and under 077 it is 0600. The 0700 of dump_data and 0600 of
// append_data hold no group or other bits, so these masks leave them unchanged.
TEST_F(FilesTest, CreatingFunctionsUseTheirOwnBitsLessTheUmask) {
  struct Case {
    const char *name;
    std::function<int(const std::string &)> create;
    mode_t umask_bits;
    mode_t expected;
  };
  const std::string source = dir_.file("source");
  write_file(source, std::string("data"));
  const auto dump = [](const std::string &p) { return dump_data(p.c_str(), "data", 4); };
  const auto append = [](const std::string &p) { return append_data(p.c_str(), "data", 4); };
  // cp returns 0 on success where the other two return a byte count. Mapping that to 4, the length
  // of the source, lets one check in the loop serve all three.
  const auto copy = [&](const std::string &p) {
    return cp(p.c_str(), source.c_str()) == 0 ? 4 : -1;
  };
  const Case cases[] = {
      {"dump_data", dump, 0, 0700},
      {"append_data", append, 0, 0600},
      {"cp", copy, 0, 0666},
      {"dump_data", dump, 027, 0700},
      {"append_data", append, 027, 0600},
      {"cp", copy, 027, 0640},
      {"dump_data", dump, 077, 0700},
      {"cp", copy, 077, 0600},
  };
  int index = 0;
  for (const auto &c : cases) {
    // The mask is printed in decimal, so 027 shows as 23 and 077 as 63 in a failure message.
    SCOPED_TRACE(std::string(c.name) + " umask " + std::to_string(c.umask_bits));
    // Each case needs a path not used before: creation bits apply only when a file is made, and cp
    // refuses an existing destination.
    const std::string path = dir_.file("new" + std::to_string(index++));
    ::umask(c.umask_bits);
    ASSERT_EQ(c.create(path), 4);
    EXPECT_EQ(mode_of(path), c.expected);
    EXPECT_EQ(read_text(path), "data");
  }
}

TEST_F(FilesTest, DumpDataReplacesTheWholeContentAndKeepsTheBits) {
  const std::string path = dir_.file("existing");
  write_file(path, std::string("a much longer old content"));
  // 0640 differs from the 0700 that dump_data gives a new file, so the check below can tell kept
  // bits from newly set ones.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

  EXPECT_EQ(dump_data(path.c_str(), "new", 3), 3);
  EXPECT_EQ(read_text(path), "new");
  EXPECT_EQ(mode_of(path), 0640u);

  // A length of 0 is valid and still empties the file; the text passed is not written.
  EXPECT_EQ(dump_data(path.c_str(), "ignored", 0), 0);
  EXPECT_EQ(read_text(path), "");
}

TEST_F(FilesTest, AppendDataCreatesThenExtends) {
  const std::string path = dir_.file("log");
  EXPECT_EQ(append_data(path.c_str(), "one,", 4), 4);
  EXPECT_EQ(append_data(path.c_str(), "two", 3), 3);
  EXPECT_EQ(read_text(path), "one,two");
}

TEST_F(FilesTest, LoadDataReadsOnlyWhatTheFileHolds) {
  const std::string path = dir_.file("short");
  write_file(path, std::string("abc"));
  // The filler 0xAA shows which bytes were written: after a 3-byte read the other five must still
  // hold it, with no terminator or zero padding added.
  Bytes buf(8, 0xAA);
  EXPECT_EQ(load_data(path.c_str(), buf.data(), 8), 3);
  EXPECT_EQ(buf, (Bytes{'a', 'b', 'c', 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));

  // With room for fewer bytes than the file holds, the count is the length asked for: 2 of the 3
  // bytes.
  EXPECT_EQ(load_data(path.c_str(), buf.data(), 2), 2);

  const std::string empty = dir_.file("empty");
  write_file(empty, std::string());
  EXPECT_EQ(load_data(empty.c_str(), buf.data(), 8), 0);
}

TEST_F(FilesTest, ReadDataAtOffsets) {
  const std::string path = dir_.file("data");
  write_file(path, std::string("0123456789"));
  struct Case {
    int offset;
    int len;
    int expected;
    std::string bytes;
  };
  // The file has 10 bytes, so offset 8 with length 4 yields the 2 that remain. An offset at or
  // past the end is not an error and yields 0. In the last case offset plus length would not fit
  // in a 32-bit int, yet the result must still be 0.
  const Case cases[] = {
      {0, 4, 4, "0123"}, {6, 4, 4, "6789"}, {8, 4, 2, "89"},  // short at the end
      {10, 4, 0, ""},    {500, 4, 0, ""},   {kMaxInt, 4, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " len " + std::to_string(c.len));
    std::string buf(static_cast<std::size_t>(c.len), '.');
    ASSERT_EQ(read_data(path.c_str(), buf.data(), c.len, c.offset), c.expected);
    EXPECT_EQ(buf.substr(0, static_cast<std::size_t>(c.expected)), c.bytes);
  }
  char buf[4];
  errno = 0;
  EXPECT_EQ(read_data(path.c_str(), buf, 4, -1), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(FilesTest, UpdateDataOverwritesInPlace) {
  const std::string path = dir_.file("data");
  write_file(path, std::string("0123456789"));
  // The last two arguments are length and offset: 2 bytes at offset 3 replace "34", and the rest
  // of the file stays, unlike with dump_data.
  EXPECT_EQ(update_data(path.c_str(), "ab", 2, 3), 2);
  EXPECT_EQ(read_text(path), "012ab56789");

  // Beyond the end: the gap reads back as zero bytes.
  EXPECT_EQ(update_data(path.c_str(), "XY", 2, 13), 2);
  // The length 15 is passed explicitly because the string would otherwise end at the first zero
  // byte. It is made of 10 old bytes, 3 zeros at offsets 10 to 12, and "XY" at 13 and 14.
  EXPECT_EQ(read_text(path), std::string("012ab56789\0\0\0XY", 15));

  errno = 0;
  EXPECT_EQ(update_data(path.c_str(), "ab", 2, -1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(read_text(path).size(), 15u);
}

TEST_F(FilesTest, DataFunctionsFailWithTheErrnoOfTheFailingCall) {
  const std::string missing_dir = dir_.file("no/such/file");
  const std::string missing = dir_.file("missing");
  char buf[8] = {};
  struct Case {
    const char *name;
    std::function<int()> call;
    int expected_errno;
    // Path that the failed call must not have created; an empty string means there is nothing to
    // check.
    std::string must_not_exist;
  };
  const Case cases[] = {
      {"dump_data into a missing folder", [&] { return dump_data(missing_dir.c_str(), "x", 1); },
       ENOENT, ""},
      {"append_data into a missing folder",
       [&] { return append_data(missing_dir.c_str(), "x", 1); }, ENOENT, ""},
      {"update_data of a missing file", [&] { return update_data(missing.c_str(), "x", 1, 0); },
       ENOENT, missing},
      {"load_data of a missing file", [&] { return load_data(missing.c_str(), buf, 8); }, ENOENT,
       ""},
      {"read_data of a missing file", [&] { return read_data(missing.c_str(), buf, 8, 0); }, ENOENT,
       ""},
      // The open succeeds and the read fails: the read's errno survives the close.
      {"load_data of a folder", [&] { return load_data(dir_.path().c_str(), buf, 8); }, EISDIR, ""},
      {"read_data of a folder", [&] { return read_data(dir_.path().c_str(), buf, 8, 0); }, EISDIR,
       ""},
      {"update_data of a folder", [&] { return update_data(dir_.path().c_str(), "x", 1, 0); },
       EISDIR, ""},
      // A negative length is refused before anything is opened or created.
      {"dump_data, negative length", [&] { return dump_data(missing.c_str(), "x", -1); }, EINVAL,
       missing},
      {"append_data, negative length", [&] { return append_data(missing.c_str(), "x", -1); },
       EINVAL, missing},
      {"load_data, negative length", [&] { return load_data(dir_.path().c_str(), buf, -1); },
       EINVAL, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, c.expected_errno);
    if (!c.must_not_exist.empty()) {
      EXPECT_FALSE(exists(c.must_not_exist));
    }
  }
}

TEST_F(FilesTest, FailedWritesKeepTheWriteErrorThroughSyncAndClose) {
  // /dev/full refuses every write with ENOSPC; its fsync fails with EINVAL.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const struct {
    const char *name;
    std::function<int()> call;
  } cases[] = {
      {"dump_data", [] { return dump_data("/dev/full", "x", 1); }},
      {"append_data", [] { return append_data("/dev/full", "x", 1); }},
      {"update_data", [] { return update_data("/dev/full", "x", 1, 0); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    // Were errno taken from the later fsync, this would see EINVAL instead of ENOSPC.
    EXPECT_EQ(errno, ENOSPC);
  }
}

TEST_F(FilesTest, CpCopiesIntoANewFile) {
  // An empty source must still produce a destination. 10000 is 2 * 4096 + 1808, so a copy made in
  // 4096-byte blocks would end with a partial one.
  for (const std::size_t size : {std::size_t{0}, std::size_t{4096}, std::size_t{10000}}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string src = dir_.file("src" + std::to_string(size));
    const std::string dst = dir_.file("dst" + std::to_string(size));
    const Bytes data = t42::test::random_bytes(size, 7);
    write_file(src, data);
    ASSERT_EQ(cp(dst.c_str(), src.c_str()), 0);
    EXPECT_EQ(read_file(dst), data);
  }
}

TEST_F(FilesTest, CpFailuresLeaveErrnoAndDestinationAsExpected) {
  const std::string src = dir_.file("src");
  const std::string existing = dir_.file("existing");
  write_file(src, std::string("source"));
  write_file(existing, std::string("keep me"));
  const std::string folder = dir_.file("folder");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  struct Case {
    const char *name;
    std::string dst;
    std::string src;
    int expected_errno;
    bool dst_exists_after;
    std::string dst_content;
  };
  // The missing source must leave no destination behind, so the source has to be opened before the
  // destination is created. Copying a file onto itself must fail without emptying it.
  const Case cases[] = {
      {"existing destination", existing, src, EEXIST, true, "keep me"},
      {"destination is the source", src, src, EEXIST, true, "source"},
      {"missing source", dir_.file("dst1"), dir_.file("missing"), ENOENT, false, ""},
      // The destination is made before the first read fails; it stays, empty.
      {"folder as source", dir_.file("dst2"), folder, EISDIR, true, ""},
      {"destination in a missing folder", dir_.file("no/dst"), src, ENOENT, false, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(cp(c.dst.c_str(), c.src.c_str()), -1);
    EXPECT_EQ(errno, c.expected_errno);
    // Stops here on a mismatch, so the content is read only from a file known to exist.
    ASSERT_EQ(exists(c.dst), c.dst_exists_after);
    if (c.dst_exists_after) {
      EXPECT_EQ(read_text(c.dst), c.dst_content);
    }
  }
  EXPECT_EQ(read_text(src), "source");
}

TEST_F(FilesTest, FileTestAndFileSizeByKindOfPath) {
  const std::string file = dir_.file("file");
  write_file(file, std::string("12345"));
  const std::string empty = dir_.file("empty");
  write_file(empty, std::string());
  const std::string link = dir_.file("link");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  const std::string dangling = dir_.file("dangling");
  ASSERT_EQ(::symlink(dir_.file("nowhere").c_str(), dangling.c_str()), 0);
  // A folder's size depends on the file system, so the expected value is taken from stat, and only
  // after all entries are made, since adding entries can change it.
  struct stat dir_stat {};
  ASSERT_EQ(::stat(dir_.path().c_str(), &dir_stat), 0);

  struct Case {
    std::string path;
    int exists;
    int size;
  };
  const Case cases[] = {
      {file, 1, 5},
      {empty, 1, 0},
      {link, 1, 5},  // links are followed
      {dangling, 0, -1},
      {dir_.file("missing"), 0, -1},
      {dir_.path(), 1, static_cast<int>(dir_stat.st_size)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(file_test(c.path.c_str()), c.exists);
    EXPECT_EQ(file_size(c.path.c_str()), c.size);
  }
}

// Files at the 32-bit limits: sparse, so they cost no space.
TEST_F(FilesTest, FilesOfTwoGibibytesOrMoreAreRefusedUnchanged) {
  const std::string big = dir_.file("big");
  // 2147483648, one more than the largest int and so the smallest size that must be refused. The
  // shift is done in off64_t because the result does not fit in a 32-bit int.
  constexpr off64_t kBigSize = off64_t{1} << 31;
  ASSERT_NO_FATAL_FAILURE(make_sparse(big, kBigSize));
  const std::string dst = dir_.file("copy");
  char buf[4];
  const struct {
    const char *name;
    std::function<int()> call;
  } cases[] = {
      {"file_size", [&] { return file_size(big.c_str()); }},
      {"dump_data", [&] { return dump_data(big.c_str(), "x", 1); }},
      {"load_data", [&] { return load_data(big.c_str(), buf, 4); }},
      {"read_data", [&] { return read_data(big.c_str(), buf, 4, 0); }},
      {"update_data", [&] { return update_data(big.c_str(), "x", 1, 0); }},
      {"append_data", [&] { return append_data(big.c_str(), "x", 1); }},
      {"cp", [&] { return cp(dst.c_str(), big.c_str()); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, EOVERFLOW);
  }
  EXPECT_EQ(file_test(big.c_str()), 1);
  // The size of the source must be checked before cp creates its destination, or an empty copy
  // would remain.
  EXPECT_FALSE(exists(dst));
  // The 64-bit call is needed here because plain stat in a 32-bit program can itself fail with
  // EOVERFLOW on a file this large.
  struct stat64 st {};
  ASSERT_EQ(::stat64(big.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kBigSize) << "the file was changed";
}

// Starts 4 bytes below the limit and writes 6 bytes from 2 below it. Only "ab" fits, which brings
// the size to exactly kMaxInt; the two bytes skipped before it read back as zeros.
TEST_F(FilesTest, WritesStopAtTheLargestSignedSize) {
  const std::string path = dir_.file("limit");
  ASSERT_NO_FATAL_FAILURE(make_sparse(path, kMaxInt - 4));
  EXPECT_EQ(file_size(path.c_str()), kMaxInt - 4);

  // Crossing the limit: only the part below it is written.
  EXPECT_EQ(update_data(path.c_str(), "abcdef", 6, kMaxInt - 2), 2);
  EXPECT_EQ(file_size(path.c_str()), kMaxInt);
  char buf[8] = {};
  // Three bytes lie between this offset and the end: the last zero of the gap, then "ab". The 8
  // asked for would run past the limit, and the read must simply come back short.
  EXPECT_EQ(read_data(path.c_str(), buf, 8, kMaxInt - 3), 3);
  EXPECT_EQ(std::string(buf, 3), std::string("\0ab", 3));

  // At the limit nothing more fits.
  errno = 0;
  EXPECT_EQ(append_data(path.c_str(), "x", 1), -1);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(update_data(path.c_str(), "x", 1, kMaxInt), -1);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(file_size(path.c_str()), kMaxInt);
}

}  // namespace
