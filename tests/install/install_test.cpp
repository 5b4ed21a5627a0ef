#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <t42/install.h>
#include "seams.h"
#include "support/resource.h"
#include "tar_writer.h"
#include "test_support.h"
#include "tree_snapshot.h"

namespace {

using t42::test::ScratchDir;
using t42::test::snapshot_tree;
using t42::test::SnapshotOptions;
using t42::test::tree_difference;
using t42::test::TreeSnapshot;

using Meta = t42::test::TarMeta;
using Tar = t42::test::TarWriter;

// The order matters. Writing sets the mtime, so that is fixed last, and chown can clear a
// set-user-ID bit, so chmod comes after it. A failed assertion leaves this helper but not the test
// that called it.
void make_file(const std::string &path, const std::string &data, Meta meta) {
  t42::test::write_file(path, data);
  ASSERT_EQ(::chown(path.c_str(), meta.uid, meta.gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), meta.mode), 0) << path;
  const auto sec = static_cast<time_t>(meta.mtime_sec);
  const timespec times[2] = {{sec, 0}, {sec, meta.mtime_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// mkdir's mode is cut down by the umask; chmod then sets the exact bits.
void make_folder(const std::string &path, unsigned mode = 0755) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Call this once the folder's entries are in place, since making or removing an entry gives the
// folder a new mtime.
void set_folder_mtime(const std::string &path, time_t sec) {
  const timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Must take the result straight from the call, before anything else changes errno. A success reads
// as its number, such as "1", and a failure as -1 with the reason, so a mismatch explains itself.
std::string text_of(int result) {
  return result < 0 ? std::string("-1 (") + std::strerror(errno) + ")" : std::to_string(result);
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_folder(root());
    make_folder(scratch_.file("expected"));
  }

  [[nodiscard]] std::string root() const { return scratch_.file("root"); }
  // An empty path gives the root itself with a trailing slash, which the mtime loops use to
  // include the root.
  [[nodiscard]] std::string in_root(const std::string &path) const { return root() + "/" + path; }

  // The release a unit holds: files with their own modes, owners and mtimes,
  // a symbolic link, a hard-link pair and an entry the new release leaves
  // alone, under folders with fixed mtimes.
  void make_old_release() {
    // Parents stand before the folders inside them, since make_folder makes one level at a time.
    for (const char *folder : {"etc", "bin", "usr", "usr/lib", "data"})
      make_folder(in_root(folder));
    make_file(in_root("etc/conf"), "old conf\n", {0600, 0, 0, 1600000000, 5});
    make_file(in_root("etc/becomes_link"), "a file before\n", {0644, 3, 3, 1600000001});
    make_file(in_root("etc/untouched"), "left alone\n", {0640, 2, 2, 1600000002});
    ASSERT_EQ(::symlink("conf", in_root("etc/link_becomes_file").c_str()), 0);
    make_file(in_root("bin/tool"), "tool v1\n", {0755, 0, 0, 1600000003});
    make_file(in_root("usr/lib/libvane.so"), "lib v1\n", {0644, 0, 0, 1600000004});
    ASSERT_EQ(
        ::link(in_root("usr/lib/libvane.so").c_str(), in_root("usr/lib/libvane.so.1").c_str()), 0);
    make_file(in_root("data/old.dat"), "old data\n", {0600, 0, 0, 1600000005});
    // Runs after the last file is made, as each new entry would have moved its folder's mtime. A
    // rollback must bring these times back.
    for (const char *folder : {"etc", "bin", "usr", "usr/lib", "data", ""}) {
      set_folder_mtime(in_root(folder), 1500000000);
    }
  }

  // The release that replaces it: a changed file whose mode changes, a file
  // that becomes a symbolic link and a link that becomes a file, a
  // set-user-ID program, a listed new folder with implied folders below it,
  // a hard-link pair, a symbolic link, one half of an old hard-link pair and
  // a file of several MiB.
  std::string make_new_release() {
    // opt/vane and the folders below it are not listed, so the installer has to make them itself.
    // run2 comes after run because a hard link must name an earlier entry. Only libvane.so of the
    // old pair is listed, so libvane.so.1 must keep the old content, and the leading "./" must
    // lead to the same path as without it.
    Tar tar(scratch_.file("new.tar"));
    tar.folder("etc/", {0750, 0, 4, 1700000100})
        .file("etc/conf", "new conf\n", {0640, 0, 4, 1700000101, 123456789})
        .symlink("etc/becomes_link", "conf", {0777, 5, 6, 1700000102})
        .file("etc/link_becomes_file", "now a file\n", {0644, 0, 0, 1700000103})
        .file("bin/tool", "tool v2\n", {04755, 0, 0, 1700000104})
        .folder("opt/", {0700, 7, 8, 1700000105})
        .file("opt/vane/lib/big.bin", std::string(big_data_.begin(), big_data_.end()),
              {0644, 1000, 1000, 1700000106})
        .file("opt/vane/bin/run", "#!/bin/sh\n", {0755, 0, 0, 1700000107})
        .hardlink("opt/vane/bin/run2", "opt/vane/bin/run")
        .symlink("opt/vane/current", "bin/run")
        .file("./usr/lib/libvane.so", "lib v2\n", {0644, 0, 0, 1700000108});
    return tar.write();
  }

  // What GNU tar -x, as root with umask 022, makes of archive over the root
  // as it stands: the reference the install must match. Named by its path,
  // since the unit's busybox shell would run its own tar for a bare "tar".
  TreeSnapshot tar_reference(const std::string &archive) {
    // Call this before the install, as it copies the root in its present state, and once per test,
    // since the folder it unpacks into is not emptied.
    const std::string expected = scratch_.file("expected");
    const auto copy = t42::test::run_process({"/bin/cp", "-a", root() + "/.", expected});
    EXPECT_EQ(copy.status, 0) << copy.err;
    // The archive and the folder reach the shell as $0 and $1, so their paths need no quoting
    // inside the script.
    const auto tar = t42::test::run_process(
        {"/bin/sh", "-c", "umask 022 && exec /bin/tar --numeric-owner -xpf \"$0\" -C \"$1\"",
         archive, expected});
    EXPECT_EQ(tar.status, 0) << tar.err;
    return snapshot_tree(expected);
  }

  // Uses a buffer of its own, so that asking for the state does not overwrite the message of the
  // operation under test.
  int state() {
    char message[256];
    return t42_install_state(root().c_str(), message, sizeof message);
  }

  // The state folder exists and holds nothing but the installed release's
  // manifest (none when nothing was ever installed, or a rollback put back
  // the lack of one).
  void expect_state_folder_idle() {
    const auto left =
        t42::test::run_process({"/usr/bin/find", in_root(".t42-update"), "-mindepth", "1"});
    EXPECT_EQ(left.status, 0);
    EXPECT_TRUE(left.out.empty() || left.out == in_root(".t42-update/manifest") + "\n") << left.out;
  }

  ScratchDir scratch_;
  // The 123 bytes beyond 3 MiB leave the last 512-byte tar block partly filled, so the installer
  // must stop at the file's size and not at the block's end.
  t42::test::Bytes big_data_ = t42::test::random_bytes(3 * 1024 * 1024 + 123, 7);
  // Starts as a non-empty text, so finding it empty after a successful install shows that the call
  // cleared it.
  char message_[512] = "unset";
};

TEST_F(InstallTest, InstallsAsTarWouldAndRollsBackExactly) {
  make_old_release();
  const std::string archive = make_new_release();
  const SnapshotOptions with_folder_mtimes{true};
  const TreeSnapshot old_release = snapshot_tree(root(), with_folder_mtimes);
  const TreeSnapshot expected = tar_reference(archive);

  // The process's umask never shapes the root.
  const mode_t umask_before = ::umask(077);
  const int installed =
      t42_install_archive(root().c_str(), archive.c_str(), message_, sizeof message_);
  ::umask(umask_before);
  ASSERT_EQ(installed, 0) << message_;
  EXPECT_STREQ(message_, "");
  EXPECT_EQ(state(), T42_INSTALL_UNCOMMITTED);
  EXPECT_EQ(tree_difference(expected, snapshot_tree(root())), "");
  // Listed folders get the archive's mtime, after everything made in them.
  const TreeSnapshot with_mtimes = snapshot_tree(root(), with_folder_mtimes);
  EXPECT_EQ(with_mtimes.at("etc").mtime_sec, 1700000100);
  EXPECT_EQ(with_mtimes.at("opt").mtime_sec, 1700000105);

  ASSERT_EQ(t42_install_rollback(root().c_str(), message_, sizeof message_), 0) << message_;
  EXPECT_EQ(state(), T42_INSTALL_IDLE);
  EXPECT_EQ(tree_difference(old_release, snapshot_tree(root(), with_folder_mtimes)), "");
  expect_state_folder_idle();
  errno = 0;
  EXPECT_EQ(t42_install_rollback(root().c_str(), message_, sizeof message_), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(InstallTest, CommitKeepsTheNewReleaseAndLeavesNothingToRollBack) {
  make_old_release();
  const std::string archive = make_new_release();
  const TreeSnapshot expected = tar_reference(archive);
  ASSERT_EQ(t42_install_archive(root().c_str(), archive.c_str(), message_, sizeof message_), 0)
      << message_;

  // A second install waits for the first to be committed or rolled back.
  errno = 0;
  EXPECT_EQ(t42_install_archive(root().c_str(), archive.c_str(), message_, sizeof message_), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_NE(std::string(message_).find("uncommitted"), std::string::npos) << message_;

  ASSERT_EQ(t42_install_commit(root().c_str(), message_, sizeof message_), 0) << message_;
  EXPECT_EQ(state(), T42_INSTALL_IDLE);
  expect_state_folder_idle();
  for (auto *operation : {t42_install_commit, t42_install_rollback}) {
    errno = 0;
    EXPECT_EQ(operation(root().c_str(), message_, sizeof message_), -1);
    EXPECT_EQ(errno, ENOENT);
  }
  EXPECT_EQ(tree_difference(expected, snapshot_tree(root())), "");
  // Committed, the root takes the next release.
  EXPECT_EQ(t42_install_archive(root().c_str(), archive.c_str(), message_, sizeof message_), 0)
      << message_;
}

TEST_F(InstallTest, RecoveryFinishesWhatTheRecordsSay) {
  make_old_release();
  const std::string archive = make_new_release();
  const SnapshotOptions with_folder_mtimes{true};
  const TreeSnapshot old_release = snapshot_tree(root(), with_folder_mtimes);
  const TreeSnapshot expected = tar_reference(archive);
  const std::string records = in_root(".t42-update/");
  auto install = [&] {
    ASSERT_EQ(t42_install_archive(root().c_str(), archive.c_str(), message_, sizeof message_), 0)
        << message_;
  };
  // The state recover leaves, and what it says it did.
  auto recover = [&] {
    const int state = t42_install_recover(root().c_str(), message_, sizeof message_);
    return text_of(state) + " " + message_;
  };
  const std::string discarded = "0 the interrupted install was discarded, the old release stays";
  const std::string completed = "1 the interrupted install was completed, uncommitted";
  const std::string committed = "0 the interrupted commit was completed, the new release is final";
  const std::string rolled_back =
      "0 the interrupted rollback was completed, the previous release is back";

  // Idle and uncommitted roots are left as they are.
  EXPECT_EQ(recover(), "0 ");
  install();
  EXPECT_EQ(recover(), "1 ");
  EXPECT_EQ(tree_difference(expected, snapshot_tree(root())), "");
  // A begin record as an install writes it, for the cuts made by hand below.
  const std::string begin = t42::test::read_text(records + "begin");

  // Cut after the commit point, before the switch was recorded as done: the
  // switch runs again over its own work.
  ASSERT_EQ(::unlink((records + "installed").c_str()), 0);
  EXPECT_EQ(state(), T42_INSTALL_INTERRUPTED);
  EXPECT_EQ(recover(), completed);
  EXPECT_EQ(tree_difference(expected, snapshot_tree(root())), "");

  // Cut in a rollback: recovery completes it.
  t42::test::write_file(records + "rolling-back", std::string());
  EXPECT_EQ(state(), T42_INSTALL_INTERRUPTED);
  EXPECT_EQ(recover(), rolled_back);
  EXPECT_EQ(tree_difference(old_release, snapshot_tree(root(), with_folder_mtimes)), "");
  expect_state_folder_idle();

  // Cut in a commit: recovery completes it.
  install();
  t42::test::write_file(records + "committing", std::string());
  EXPECT_EQ(state(), T42_INSTALL_INTERRUPTED);
  EXPECT_EQ(recover(), committed);
  EXPECT_EQ(tree_difference(expected, snapshot_tree(root())), "");
  expect_state_folder_idle();

  // Cut at the end of a commit or a rollback, with only its marker and
  // perhaps the begin record left: nothing to undo, and said as it was.
  for (const char *marker : {"committing", "rolling-back"}) {
    const std::string said = marker == std::string("committing") ? committed : rolled_back;
    for (const bool with_begin : {true, false}) {
      if (with_begin) t42::test::write_file(records + "begin", begin);
      t42::test::write_file(records + marker, std::string());
      EXPECT_EQ(state(), T42_INSTALL_INTERRUPTED) << marker;
      EXPECT_EQ(recover(), said) << marker << (with_begin ? " with begin" : "");
      EXPECT_EQ(tree_difference(expected, snapshot_tree(root())), "") << marker;
      expect_state_folder_idle();
    }
  }

  // Cut while staging, before the commit point: the staging goes, the root
  // stays as it is.
  const TreeSnapshot before = snapshot_tree(root(), with_folder_mtimes);
  t42::test::write_file(records + "begin", begin);
  t42::test::write_file(records + "s3", std::string("half staged"));
  ASSERT_EQ(::mkdir((records + "s4").c_str(), 0700), 0);
  t42::test::write_file(records + "s4/inside", std::string("a staged folder"));
  EXPECT_EQ(state(), T42_INSTALL_INTERRUPTED);
  errno = 0;
  EXPECT_EQ(t42_install_archive(root().c_str(), archive.c_str(), message_, sizeof message_), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(recover(), discarded);
  EXPECT_EQ(tree_difference(before, snapshot_tree(root(), with_folder_mtimes)), "");
  expect_state_folder_idle();
  // Cut while the begin record was written: only its temporary file is left.
  t42::test::write_file(records + "begin.new", std::string("t42-up"));
  EXPECT_EQ(state(), T42_INSTALL_IDLE);
  EXPECT_EQ(recover(), "0 ");
  expect_state_folder_idle();
}

// A record file's text with its sum and end, as the install seals them
// (FNV-1a, 64 bits, over every byte before the sum line).
std::string sealed(const std::string &text) {
  std::uint64_t hash = 0xcbf29ce484222325U;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3U;
  }
  char sum[32];
  std::snprintf(sum, sizeof sum, "sum %016llx\nend\n", static_cast<unsigned long long>(hash));
  return text + sum;
}

// Records read back from the state folder are checked before anything is
// done with them: a journal that is cut, changed, or that leads out of the
// root or into the state folder is refused (EBADMSG), and neither the root
// nor what lies beside it changes. The two last carry a right sum: only the
// check of their paths stops them.
TEST_F(InstallTest, RefusesRecordsThatCannotBeTrusted) {
  struct Damage {
    const char *name;
    std::string (*journal)(const std::string &written);
    bool interrupted;  // recover acts on it; otherwise rollback does
  };
  const Damage damages[] = {
      {"cut", [](const std::string &w) { return w.substr(0, w.size() / 2); }, true},
      {"cut before its end", [](const std::string &w) { return w.substr(0, w.size() - 4); }, true},
      {"a byte changed",
       [](const std::string &w) {
         std::string changed = w;
         changed[changed.find("etc/conf") + 4] = 'C';
         return changed;
       },
       true},
      {"bytes after its end", [](const std::string &w) { return w + "put 0 0 1 etc\n"; }, false},
      {"a path out of the root",
       [](const std::string &) {
         return sealed("t42-update journal 3\nfs .\nput 1 0 99 0 0 0 0 ../outside-victim\n");
       },
       false},
      {"a path into the state folder",
       [](const std::string &) {
         return sealed("t42-update journal 3\nfs .\ndrop 1 0 99 .t42-update/begin\n");
       },
       false},
  };
  const std::string victim = scratch_.file("outside-victim");
  // The root lies beside it, so "../outside-victim" names it.
  t42::test::write_file(victim, std::string("not the release's"));
  make_old_release();
  const std::string archive = make_new_release();
  const std::string journal_path = in_root(".t42-update/journal");
  for (const Damage &damage : damages) {
    SCOPED_TRACE(damage.name);
    ASSERT_EQ(t42_install_archive(root().c_str(), archive.c_str(), message_, sizeof message_), 0)
        << message_;
    const std::string written = t42::test::read_text(journal_path);
    t42::test::write_file(journal_path, damage.journal(written));
    if (damage.interrupted) {
      ASSERT_EQ(::unlink(in_root(".t42-update/installed").c_str()), 0);
    }
    const TreeSnapshot before = snapshot_tree(root(), SnapshotOptions{true, {}});
    errno = 0;
    const int result = damage.interrupted
                           ? t42_install_recover(root().c_str(), message_, sizeof message_)
                           : t42_install_rollback(root().c_str(), message_, sizeof message_);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errno, EBADMSG) << message_;
    EXPECT_NE(std::string(message_).find("/journal: damaged"), std::string::npos) << message_;
    EXPECT_EQ(tree_difference(before, snapshot_tree(root(), SnapshotOptions{true, {}})), "");
    EXPECT_EQ(t42::test::read_text(victim), "not the release's");
    // The journal as written lets the root go back to the old release.
    t42::test::write_file(journal_path, written);
    if (damage.interrupted) {
      ASSERT_EQ(t42_install_recover(root().c_str(), message_, sizeof message_), 1) << message_;
    }
    ASSERT_EQ(t42_install_rollback(root().c_str(), message_, sizeof message_), 0) << message_;
  }
}

TEST_F(InstallTest, DotEntryLeavesTheRootItself) {
  // The mode differs from the 0777 of the archive's "./" entry, so applying that entry to the root
  // would be noticed.
  ASSERT_EQ(::chmod(root().c_str(), 0710), 0);
  Tar tar(scratch_.file("dot.tar"));
  // "./a" and "/b/" must both end up inside the root; the leading slash must not lead to the real
  // /b.
  tar.folder("./", {0777, 5, 5, 1700000000}).file("./a", "a\n").folder("/b/", {0700});
  const std::string archive = tar.write();
  ASSERT_EQ(t42_install_archive(root().c_str(), archive.c_str(), message_, sizeof message_), 0)
      << message_;
  struct stat st {};
  ASSERT_EQ(::stat(root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0710U);
  // The "./" entry asks for owner 5, so 0 shows that the owner was ignored along with the mode.
  EXPECT_EQ(st.st_uid, 0U);
  EXPECT_EQ(t42::test::read_text(in_root("a")), "a\n");
  ASSERT_EQ(::stat(in_root("b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
}

// lstat gives the inode of a symbolic link itself, not of its target, which the check of
// lib/current depends on.
ino_t inode_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

bool set_xattr(const std::string &path, const char *name, const std::string &value) {
  return ::lsetxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

std::string xattr_of(const std::string &path, const char *name) {
  char value[256];
  const ssize_t size = ::lgetxattr(path.c_str(), name, value, sizeof value);
  return size < 0 ? "(none)" : std::string(value, static_cast<std::size_t>(size));
}

// A release that changes a few of the paths it lists: what its target
// already holds exactly keeps its inode (nothing was staged or switched for
// it), also when only its modification time differs (which is set, and
// reset by a rollback), when it carries the archive's extended attributes,
// and a hard-link pair that the root holds as the archive does; a change of
// content at the same size, a change in the last byte only, a file with a
// second name, a file that a hard link of the archive joins to another and a
// file whose attributes differ are all replaced.
TEST_F(InstallTest, LeavesWhatTheRootAlreadyHoldsInPlace) {
  const SnapshotOptions with_folder_mtimes{true};
  for (const char *folder : {"etc", "lib"}) make_folder(in_root(folder));
  std::string big(1536 * 1024 + 17, 'b');
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
  std::string big_changed = big;
  big_changed.back() = 'x';
  const Meta kept_meta{0640, 3, 4, 1600000000, 250};
  make_file(in_root("etc/same"), "same\n", kept_meta);
  make_file(in_root("etc/empty"), "", {0600, 0, 0, 1600000001});
  make_file(in_root("lib/big.so"), big, {0755, 0, 0, 1600000002});
  make_file(in_root("lib/big_tail.so"), big, {0755, 0, 0, 1600000003});
  make_file(in_root("etc/same_size"), "abcd", {0644, 0, 0, 1600000004});
  make_file(in_root("etc/touched"), "same\n", {0644, 0, 0, 1600000005});
  make_file(in_root("etc/two_names"), "same\n", {0644, 0, 0, 1600000006});
  ASSERT_EQ(::link(in_root("etc/two_names").c_str(), in_root("etc/other_name").c_str()), 0);
  make_file(in_root("etc/linked"), "same\n", {0644, 0, 0, 1600000007});
  make_file(in_root("etc/pair"), "one file, two names\n", {0755, 0, 0, 1600000011});
  ASSERT_EQ(::link(in_root("etc/pair").c_str(), in_root("etc/pair2").c_str()), 0);
  make_file(in_root("etc/attributed"), "same\n", {0644, 0, 0, 1600000009});
  make_file(in_root("etc/attribute_differs"), "same\n", {0644, 0, 0, 1600000010});
  if (!set_xattr(in_root("etc/attributed"), "trusted.t42", "kept") ||
      !set_xattr(in_root("etc/attribute_differs"), "trusted.t42", "the unit's")) {
    GTEST_SKIP() << "no trusted.* attributes here: " << std::strerror(errno);
  }
  ASSERT_EQ(::symlink("big.so", in_root("lib/current").c_str()), 0);
  const timespec link_times[2] = {{1600000008, 0}, {1600000008, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, in_root("lib/current").c_str(), link_times, AT_SYMLINK_NOFOLLOW),
            0);
  for (const char *folder : {"etc", "lib", ""}) set_folder_mtime(in_root(folder), 1500000000);

  Tar tar(scratch_.file("mostly_same.tar"));
  tar.file("etc/same", "same\n", kept_meta)
      .file("etc/empty", "", {0600, 0, 0, 1600000001})
      .file("lib/big.so", big, {0755, 0, 0, 1600000002})
      .file("lib/big_tail.so", big_changed, {0755, 0, 0, 1600000003})
      .file("etc/same_size", "abce", {0644, 0, 0, 1600000004})
      .file("etc/touched", "same\n", {0644, 0, 0, 1700000005})
      .file("etc/two_names", "same\n", {0644, 0, 0, 1600000006})
      .file("etc/linked", "same\n", {0644, 0, 0, 1600000007})
      .hardlink("etc/linked2", "etc/linked")
      .file("etc/pair", "one file, two names\n", {0755, 0, 0, 1600000011})
      .hardlink("etc/pair2", "etc/pair")
      .file("etc/attributed", "same\n",
            {0644, 0, 0, 1600000009, 0, "SCHILY.xattr.trusted.t42=kept"})
      .file("etc/attribute_differs", "same\n",
            {0644, 0, 0, 1600000010, 0, "SCHILY.xattr.trusted.t42=the release's"})
      .symlink("lib/current", "big.so", {0777, 0, 0, 1700000008});
  const std::string archive = tar.write();

  const std::vector<std::string> kept{"etc/same",    "etc/empty",      "lib/big.so", "lib/current",
                                      "etc/touched", "etc/attributed", "etc/pair",   "etc/pair2"};
  const std::vector<std::string> replaced{"etc/same_size", "lib/big_tail.so", "etc/two_names",
                                          "etc/linked", "etc/attribute_differs"};
  std::vector<ino_t> before;
  for (const auto &list : {kept, replaced}) {
    for (const std::string &path : list) before.push_back(inode_of(in_root(path)));
  }
  const TreeSnapshot old_release = snapshot_tree(root(), with_folder_mtimes);
  const TreeSnapshot expected = tar_reference(archive);

  ASSERT_EQ(t42_install_archive(root().c_str(), archive.c_str(), message_, sizeof message_), 0)
      << message_;
  EXPECT_EQ(tree_difference(expected, snapshot_tree(root())), "");
  std::size_t i = 0;
  for (const std::string &path : kept) {
    EXPECT_EQ(inode_of(in_root(path)), before[i++]) << path << " was staged";
  }
  for (const std::string &path : replaced) {
    EXPECT_NE(inode_of(in_root(path)), before[i++]) << path << " was not replaced";
  }
  EXPECT_EQ(t42::test::read_text(in_root("etc/other_name")), "same\n");
  EXPECT_EQ(xattr_of(in_root("etc/attributed"), "trusted.t42"), "kept");
  EXPECT_EQ(xattr_of(in_root("etc/attribute_differs"), "trusted.t42"), "the release's");

  ASSERT_EQ(t42_install_rollback(root().c_str(), message_, sizeof message_), 0) << message_;
  EXPECT_EQ(tree_difference(old_release, snapshot_tree(root(), with_folder_mtimes)), "");
  EXPECT_EQ(xattr_of(in_root("etc/attribute_differs"), "trusted.t42"), "the unit's");
  expect_state_folder_idle();
}

// A sparse entry (GNU tar --sparse) whose data part the target holds alike
// but whose hole it does not: replaced, the hole read as zeros, at the
// entry's whole size.
TEST_F(InstallTest, ReplacesATargetThatDiffersOnlyInASparseEntrysHole) {
  const std::string source = scratch_.file("sparse_source");
  make_folder(source);
  const Meta meta{0644, 0, 0, 1600000000};
  const std::string head(8192, 'a');
  make_file(source + "/sparse", head, meta);
  // Growing the file with truncate leaves a hole of 1040384 bytes after the 8192 written. It also
  // changes the mtime, which is therefore set again below.
  ASSERT_EQ(::truncate((source + "/sparse").c_str(), 1024 * 1024), 0);
  const timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (source + "/sparse").c_str(), times, 0), 0);
  const std::string archive = scratch_.file("sparse.tar");
  const auto tar = t42::test::run_process(
      {"/bin/tar", "--sparse", "--numeric-owner", "-cf", archive, "-C", source, "sparse"});
  ASSERT_EQ(tar.status, 0) << tar.err;
  // The target has the entry's size, metadata and first 8192 bytes, and differs just where the
  // source has its hole. A comparison of the stored data alone would take the two for equal and
  // leave the z's in place.
  std::string old = head + std::string(1024 * 1024 - head.size(), 'z');
  make_file(in_root("sparse"), old, meta);
  const TreeSnapshot expected = tar_reference(archive);

  ASSERT_EQ(t42_install_archive(root().c_str(), archive.c_str(), message_, sizeof message_), 0)
      << message_;
  EXPECT_EQ(tree_difference(expected, snapshot_tree(root())), "");
  EXPECT_EQ(t42::test::read_text(in_root("sparse")),
            head + std::string(1024 * 1024 - head.size(), '\0'));
}

// One archive that must be refused. The members are plain function pointers, so the lambdas in the
// table cannot capture anything and get the root or the archive as an argument.
struct Refusal {
  const char *name;
  void (*prepare)(const std::string &root);  // what the root holds besides the old release
  void (*entries)(Tar &tar);
  int error;
  const char *named;  // what the message must name
};

// Google Test finds this overload by the argument's type and prints the row's name instead of its
// raw bytes.
void PrintTo(const Refusal &refusal, std::ostream *out) { *out << refusal.name; }

void nothing(const std::string &) {}

const Refusal refusals[] = {
    {"DotDot", nothing, [](Tar &t) { t.file("etc/../../escape", "x"); }, EINVAL,
     "etc/../../escape"},
    {"DotDotAlone", nothing, [](Tar &t) { t.file("ok", "x").folder("..", {0755}); }, EINVAL, ".."},
    {"ParentSymlinkOnRoot",
     [](const std::string &root) { ASSERT_EQ(::symlink("etc", (root + "/via").c_str()), 0); },
     [](Tar &t) { t.file("via/conf", "x"); }, ELOOP, "via"},
    {"ParentSymlinkInArchive", nothing,
     [](Tar &t) { t.symlink("lnk", "/etc").file("lnk/passwd", "x"); }, ELOOP, "lnk/passwd"},
    {"ParentFileInArchive", nothing, [](Tar &t) { t.file("f", "x").file("f/g", "y"); }, ENOTDIR,
     "f/g"},
    // A folder that holds what no recorded release installed stays a folder.
    {"FolderBecomesFile", nothing, [](Tar &t) { t.file("new", "x").file("etc", "x"); }, EISDIR,
     "etc"},
    {"FolderBecomesSymlink", nothing, [](Tar &t) { t.symlink("usr/lib", "/lib"); }, EISDIR,
     "usr/lib"},
    {"ArchiveTurnsFolderIntoFile", nothing, [](Tar &t) { t.folder("x/").file("x", "y"); }, EISDIR,
     "x"},
    {"RootBecomesFile", nothing, [](Tar &t) { t.file(".", "x"); }, EISDIR, "."},
    {"HardLinkToTheRoot", nothing, [](Tar &t) { t.hardlink("etc/shadow2", "etc/conf"); }, EINVAL,
     "etc/conf"},
    {"HardLinkToALaterEntry", nothing, [](Tar &t) { t.hardlink("a", "b").file("b", "x"); }, EINVAL,
     "a"},
    {"HardLinkToAFolder", nothing, [](Tar &t) { t.folder("d/").hardlink("e", "d"); }, EINVAL, "e"},
    {"StateFolder", nothing, [](Tar &t) { t.file("data/.t42-update/journal", "x"); }, EINVAL,
     ".t42-update"},
    // Owners beyond 32 bits: cut, they would be root (a setuid file) or chown's "unchanged".
    {"OwnerBeyond32Bits", nothing,
     [](Tar &t) { t.file("ok", "x").file("suid", "x", {.mode = 04755, .pax = "uid=4294967296"}); },
     EOVERFLOW, "suid"},
    {"OwnerMinusOne", nothing, [](Tar &t) { t.file("o", "x", {.pax = "uid=4294967295"}); },
     EOVERFLOW, "o"},
    {"GroupBeyond32Bits", nothing, [](Tar &t) { t.file("g", "x", {.pax = "gid=8589934593"}); },
     EOVERFLOW, "g"},
    // A folder of another user is never written into, nor adopted.
    {"FolderOfAnotherUser",
     [](const std::string &root) { ASSERT_EQ(::chown((root + "/data").c_str(), 65534, 65534), 0); },
     [](Tar &t) { t.file("data/planted", "x"); }, EPERM, "uid 65534"},
    {"SizeBelowZero", nothing, [](Tar &t) { t.file("s", "x", {.pax = "size=-1"}); }, EINVAL,
     "size"},
    {"DeviceNumberTooLarge", nothing,
     [](Tar &t) { t.special("dev/big", '3', {.device_major = 4096}); }, EOVERFLOW, "dev/big"},
    // What no file system stores: a name past NAME_MAX, a link target past PATH_MAX.
    {"NameTooLong", nothing,
     [](Tar &t) { t.file("ok", "x").file("etc/" + std::string(256, 'n'), "x"); }, ENAMETOOLONG,
     "a name of 256 bytes"},
    {"LinkTargetTooLong", nothing, [](Tar &t) { t.symlink("far", std::string(4096, 't')); },
     ENAMETOOLONG, "far"},
};

// Each row runs with a fixture of its own, so what one row prepares in the root cannot reach
// another.
class RefusalTest : public InstallTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, LeavesTheRootUnchangedWithNoState) {
  make_old_release();
  // Runs after the old release is in place, as a row may link to its folders, and before the
  // snapshot, so that its additions count as part of the unchanged root.
  GetParam().prepare(root());
  Tar tar(scratch_.file("refused.tar"));
  GetParam().entries(tar);
  const std::string archive = tar.write();
  const SnapshotOptions everything{true, {}};
  const TreeSnapshot before = snapshot_tree(root(), everything);
  errno = 0;
  EXPECT_EQ(t42_install_archive(root().c_str(), archive.c_str(), message_, sizeof message_), -1);
  EXPECT_EQ(errno, GetParam().error) << std::strerror(errno) << ": " << message_;
  EXPECT_NE(std::string(message_).find(GetParam().named), std::string::npos) << message_;
  // The message has to stay on one line, even though it contains a name taken from the archive.
  EXPECT_EQ(std::string(message_).find('\n'), std::string::npos) << message_;
  EXPECT_EQ(tree_difference(before, snapshot_tree(root(), everything)), "");
  EXPECT_EQ(state(), T42_INSTALL_IDLE);
}

// The last argument names each test after its row, as in
// Entries/RefusalTest.LeavesTheRootUnchangedWithNoState/DotDot, instead of by number.
INSTANTIATE_TEST_SUITE_P(Entries, RefusalTest, ::testing::ValuesIn(refusals),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// The lock is taken before the plan: while another process holds the root,
// an install is refused as busy before it reads a single entry (the archive
// here would be refused for its ".." entry), and the root stays as it is.
TEST_F(InstallTest, TakesTheLockBeforeThePlan) {
  make_old_release();
  ASSERT_EQ(::mkdir(in_root(".t42-update").c_str(), 0700), 0);
  t42::UniqueFd held(::open(in_root(".t42-update").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  Tar tar(scratch_.file("refused.tar"));
  const std::string archive = tar.file("etc/../../escape", "x").write();
  const TreeSnapshot before = snapshot_tree(root(), SnapshotOptions{true, {}});
  errno = 0;
  EXPECT_EQ(t42_install_archive(root().c_str(), archive.c_str(), message_, sizeof message_), -1);
  EXPECT_EQ(errno, EBUSY) << message_;
  EXPECT_EQ(tree_difference(before, snapshot_tree(root(), SnapshotOptions{true, {}})), "");
  held = t42::UniqueFd();
  EXPECT_EQ(t42_install_archive(root().c_str(), archive.c_str(), message_, sizeof message_), -1);
  EXPECT_EQ(errno, EINVAL) << message_;
}

// A path that changes under the lock between the plan and the commit point
// (here a file made at a new path of the release while the archive is
// rewound) stops the install before anything changes, naming it; the file
// made meanwhile stays.
TEST_F(InstallTest, RefusesATargetThatChangedSinceThePlan) {
  make_old_release();
  Tar tar(scratch_.file("added.tar"));
  const std::string archive = tar.file("etc/conf", "new conf\n").file("etc/added", "x\n").write();
  const std::string added = in_root("etc/added");
  t42::test::after_rewind = [&] { t42::test::write_file(added, std::string("made meanwhile\n")); };
  const SnapshotOptions everything{true, {}};
  errno = 0;
  EXPECT_EQ(t42_install_archive(root().c_str(), archive.c_str(), message_, sizeof message_), -1);
  EXPECT_EQ(errno, EAGAIN) << message_;
  EXPECT_EQ(t42::test::after_rewind, nullptr) << "the install did not rewind its archive";
  EXPECT_NE(std::string(message_).find("etc/added: changed since the install planned it"),
            std::string::npos)
      << message_;
  EXPECT_EQ(t42::test::read_text(added), "made meanwhile\n");
  EXPECT_EQ(t42::test::read_text(in_root("etc/conf")), "old conf\n");
  EXPECT_EQ(state(), T42_INSTALL_IDLE);
  expect_state_folder_idle();
}

TEST_F(InstallTest, RefusesWhatIsNoWholeTarArchive) {
  make_old_release();
  const std::string good = make_new_release();
  const t42::test::Bytes whole = t42::test::read_file(good);
  // 1 MiB ends within the data of the 3 MiB file, and 700 bytes end 188 bytes into the second
  // 512-byte block. Both archives begin well, so the install must notice the missing end before it
  // changes the root.
  const struct {
    const char *name;
    t42::test::Bytes data;
  } cases[] = {
      {"not a tar", t42::test::random_bytes(10240, 3)},
      {"cut inside the big file", t42::test::Bytes(whole.begin(), whole.begin() + 1024 * 1024)},
      {"cut in a header", t42::test::Bytes(whole.begin(), whole.begin() + 700)},
  };
  const SnapshotOptions everything{true, {}};
  const TreeSnapshot before = snapshot_tree(root(), everything);
  for (const auto &c : cases) {
    const std::string path = scratch_.file("bad.tar");
    t42::test::write_file(path, c.data);
    errno = 0;
    EXPECT_EQ(t42_install_archive(root().c_str(), path.c_str(), message_, sizeof message_), -1)
        << c.name;
    EXPECT_EQ(errno, EINVAL) << c.name << ": " << message_;
    EXPECT_EQ(tree_difference(before, snapshot_tree(root(), everything)), "") << c.name;
  }
  // Read twice, the archive must be a file.
  int pipe_fds[2];
  // A pipe cannot be rewound for a second reading, which is what ESPIPE reports.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const t42::UniqueFd pipe_in(pipe_fds[0]);
  t42::UniqueFd pipe_out(pipe_fds[1]);
  // 4096 bytes fit in the pipe without a reader. The write end is closed right after, so that
  // reading on would find the end of the data and not wait for more.
  ASSERT_EQ(::write(pipe_out.get(), whole.data(), 4096), 4096);
  pipe_out.reset();
  errno = 0;
  EXPECT_EQ(t42_install_fd(root().c_str(), pipe_in.get(), message_, sizeof message_), -1);
  EXPECT_EQ(errno, ESPIPE) << message_;
  EXPECT_EQ(tree_difference(before, snapshot_tree(root(), everything)), "");

  errno = 0;
  EXPECT_EQ(t42_install_archive(root().c_str(), scratch_.file("missing.tar").c_str(), message_,
                                sizeof message_),
            -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_NE(std::string(message_).find("missing.tar"), std::string::npos) << message_;
}

// Mounts a fresh ext4 file system at dir (in the caller's private mount
// namespace) from an image file; false, with the reason, where this machine
// cannot (no mkfs.ext4 or no loop devices, as on the emulated unit).
bool mount_ext4(const std::string &dir, const std::string &image, std::string &why) {
  const t42::UniqueFd fd(::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd || ::ftruncate(fd.get(), 48L * 1024 * 1024) != 0) {
    why = t42::test::errno_text("image " + image);
    return false;
  }
  const auto made = t42::test::run_process({"/sbin/mkfs.ext4", "-q", "-F", image});
  if (made.status != 0) {
    why = "mkfs.ext4: " + made.err;
    return false;
  }
  const auto mounted = t42::test::run_process({"/bin/mount", "-o", "loop", image, dir});
  if (mounted.status != 0) {
    why = "mount -o loop: " + mounted.err;
    return false;
  }
  return true;
}

// /data as a file system of its own inside the root (ext4 on a loop device,
// as persistent as the unit's UBIFS /data): its entries are staged and kept
// there, so each switch is a rename within one file system. /usr bound onto
// itself shows the root's device, yet no rename crosses it either. The root
// is an ext4 file system too, so that neither is a mount whose content a
// reboot loses, wherever the test runs.
TEST_F(InstallTest, StagesOnEachFileSystemInsideTheRoot) {
  make_old_release();
  Tar tar(scratch_.file("data.tar"));
  tar.file("etc/conf", "new conf\n")
      .file("data/old.dat", "new data\n", {0600, 9, 9, 1700000200})
      .file("data/new/deep.dat", std::string(200000, 'd'))
      .hardlink("data/new/deep2.dat", "data/new/deep.dat")
      .file("usr/lib/added.so", "added\n");
  const std::string archive = tar.write();
  Tar across(scratch_.file("across.tar"));
  across.file("etc/one", "x").hardlink("data/two", "etc/one");
  const std::string across_archive = across.write();
  const std::string unit = scratch_.file("unit");
  make_folder(unit);

  const auto result = t42::test::in_private_mount_namespace([&](t42::test::ChildReport &report) {
    std::string why;
    if (!mount_ext4(unit, scratch_.file("root.img"), why)) {
      report.skip(why);
      return;
    }
    const auto copied = t42::test::run_process({"/bin/cp", "-a", root() + "/.", unit});
    report.expect_eq(copied.status, 0, "cp -a of the old release: " + copied.err);
    const std::string data = unit + "/data";
    if (!mount_ext4(data, scratch_.file("data.img"), why)) {
      report.skip(why);
      return;
    }
    ::rmdir((data + "/lost+found").c_str());
    t42::test::write_file(data + "/old.dat", std::string("old data\n"));
    // Only a mount ID tells a bind mount from its parent; qemu-arm hands
    // statx's on as 0, so the armhf run under it leaves the bind mount out.
    struct statx root_mount {};
    if (::statx(AT_FDCWD, "/", 0, STATX_MNT_ID, &root_mount) == 0 &&
        (root_mount.stx_mask & STATX_MNT_ID) != 0 && root_mount.stx_mnt_id != 0) {
      report.expect_ok(
          ::mount((unit + "/usr").c_str(), (unit + "/usr").c_str(), nullptr, MS_BIND, nullptr),
          "bind mount of usr");
    }
    const TreeSnapshot old_release =
        snapshot_tree(unit, SnapshotOptions{false, {".t42-update", "lost+found"}});
    char message[512];

    errno = 0;
    report.expect_eq(
        t42_install_archive(unit.c_str(), across_archive.c_str(), message, sizeof message), -1,
        "a hard link across file systems is refused");
    report.expect_eq(errno, EXDEV, "errno of a hard link across file systems");

    const int installed =
        t42_install_archive(unit.c_str(), archive.c_str(), message, sizeof message);
    report.expect_eq(installed, 0, message);
    report.check(t42::test::read_text(data + "/new/deep.dat") == std::string(200000, 'd'),
                 "new data file");
    struct stat one {};
    struct stat two {};
    report.check(::stat((data + "/new/deep.dat").c_str(), &one) == 0 &&
                     ::stat((data + "/new/deep2.dat").c_str(), &two) == 0 &&
                     one.st_ino == two.st_ino,
                 "the hard-link pair on /data is one file");
    report.check(t42::test::read_text(data + "/old.dat") == "new data\n", "data/old.dat replaced");
    // What data/old.dat held is kept on /data, nothing of it on the root.
    report.check(t42::test::run_process({"/usr/bin/find", data + "/.t42-update", "-type", "f"})
                         .out.find("/s") != std::string::npos,
                 "data/old.dat's old content is kept on /data");
    report.check(t42::test::read_text(unit + "/usr/lib/added.so") == "added\n",
                 "usr/lib/added.so added");

    const int rolled_back = t42_install_rollback(unit.c_str(), message, sizeof message);
    report.expect_eq(rolled_back, 0, message);
    const TreeSnapshot after =
        snapshot_tree(unit, SnapshotOptions{false, {".t42-update", "lost+found"}});
    report.check(tree_difference(old_release, after).empty(),
                 "rollback: " + tree_difference(old_release, after));
    for (const std::string &top : {data, unit + "/usr"}) {
      report.check(t42::test::run_process({"/usr/bin/find", top + "/.t42-update", "-mindepth", "1"})
                       .out.empty(),
                   top + "'s state folder is empty after the rollback");
    }

    // Recovery never looks for /data's staging on the root's file system.
    const int installed_again =
        t42_install_archive(unit.c_str(), archive.c_str(), message, sizeof message);
    report.expect_eq(installed_again, 0, message);
    report.expect_ok(::umount(data.c_str()), "umount");
    errno = 0;
    report.expect_eq(t42_install_rollback(unit.c_str(), message, sizeof message), -1,
                     "rollback without /data");
    report.expect_eq(errno, ENODEV, "errno of a rollback without /data");
  });
  if (result.skipped) GTEST_SKIP() << result.text;
  EXPECT_EQ(result.text, "");
}

// A root as a unit has it: /dev, /run and /tmp are mounts of RAM that a
// reboot empties. A release's entries there are not installed (a line per
// mount says how many), those mount points keep their own mode and times,
// and device files and FIFOs elsewhere are made as tar makes them. After a
// "reboot" (fresh mounts) the rollback needs nothing of them.
TEST_F(InstallTest, LeavesMountsThatARebootEmptiesAlone) {
  make_old_release();
  for (const char *folder : {"dev", "run", "tmp"}) make_folder(in_root(folder));
  Tar tar(scratch_.file("root.tar"));
  tar.folder("dev/", {0700, 0, 0, 1700000000})
      .special("dev/console", '3', {0600, 0, 5, 1700000001, 0, "", 5, 1})
      .special("dev/null", '3', {0666, 0, 0, 1700000001, 0, "", 1, 3})
      .folder("run/", {0711})
      .folder("run/lock/", {01777})
      .folder("tmp/", {01777})
      .file("tmp/left", "x")
      .special("lib/udev/null", '3', {0666, 0, 0, 1700000002, 0, "", 1, 3})
      .special("lib/udev/loop0", '4', {0660, 0, 6, 1700000002, 0, "", 7, 0})
      .special("run2/fifo", '6', {0620, 0, 0, 1700000003})
      .file("etc/conf", "new conf\n");
  const std::string archive = tar.write();

  const auto result = t42::test::in_private_mount_namespace([&](t42::test::ChildReport &report) {
    const auto mount_ram = [&] {
      for (const char *folder : {"dev", "run", "tmp"}) {
        report.expect_ok(::mount("tmpfs", in_root(folder).c_str(), "tmpfs", 0, "mode=0755"),
                         "mount tmpfs");
        const timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
        report.expect_ok(::utimensat(AT_FDCWD, in_root(folder).c_str(), times, 0), "utimensat");
      }
    };
    mount_ram();
    const TreeSnapshot old_release = snapshot_tree(root(), SnapshotOptions{true, {".t42-update"}});
    std::vector<std::string> notes;
    t42_install_options options{};
    options.note = [](const char *line, void *context) {
      static_cast<std::vector<std::string> *>(context)->push_back(line);
    };
    options.note_context = &notes;
    char message[512];
    const t42::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    report.expect_eq(
        t42_install_fd_with(root().c_str(), fd.get(), &options, message, sizeof message), 0,
        message);
    std::string said;
    for (const std::string &note : notes) said += note + "\n";
    for (const char *line : {"/dev: 3 entries not installed: a tmpfs mount",
                             "/run: 2 entries not installed: a tmpfs mount",
                             "/tmp: 2 entries not installed: a tmpfs mount"}) {
      report.check(said.find(line) != std::string::npos,
                   std::string("a line says ") + line + ":\n" + said);
    }
    struct stat st {};
    report.check(::stat(in_root("dev").c_str(), &st) == 0 && (st.st_mode & 07777) == 0755 &&
                     st.st_mtim.tv_sec == 1600000000,
                 "dev keeps its own mode and time");
    report.check(::lstat(in_root("dev/console").c_str(), &st) != 0, "nothing made on /dev");
    report.check(::lstat(in_root("tmp/left").c_str(), &st) != 0, "nothing made on /tmp");
    report.check(::lstat(in_root("lib/udev/null").c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
                     major(st.st_rdev) == 1 && minor(st.st_rdev) == 3 &&
                     (st.st_mode & 07777) == 0666,
                 "lib/udev/null is the character device 1,3, mode 0666");
    report.check(::lstat(in_root("lib/udev/loop0").c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
                     major(st.st_rdev) == 7 && st.st_gid == 6,
                 "lib/udev/loop0 is the block device 7,0 of group 6");
    report.check(::lstat(in_root("run2/fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode) &&
                     (st.st_mode & 07777) == 0620 && st.st_mtim.tv_sec == 1700000003,
                 "run2/fifo is a FIFO, mode 0620, with its time");
    // The reboot: each RAM mount comes up empty, with nothing of the install.
    for (const char *folder : {"dev", "run", "tmp"}) {
      report.expect_ok(::umount(in_root(folder).c_str()), "umount");
    }
    mount_ram();
    report.expect_eq(t42_install_rollback(root().c_str(), message, sizeof message), 0, message);
    const TreeSnapshot after = snapshot_tree(root(), SnapshotOptions{true, {".t42-update"}});
    report.check(tree_difference(old_release, after).empty(),
                 "rollback: " + tree_difference(old_release, after));
  });
  if (result.skipped) GTEST_SKIP() << result.text;
  EXPECT_EQ(result.text, "");
}

// What a boot runs on a unit whose root is still read-only: an idle root,
// its state folder left empty by the last commit, is recovered without a
// write.
TEST_F(InstallTest, RecoversAnIdleReadOnlyRootWithoutWriting) {
  make_old_release();
  const std::string archive = make_new_release();
  ASSERT_EQ(t42_install_archive(root().c_str(), archive.c_str(), message_, sizeof message_), 0)
      << message_;
  ASSERT_EQ(t42_install_commit(root().c_str(), message_, sizeof message_), 0) << message_;
  expect_state_folder_idle();
  const auto result = t42::test::in_private_mount_namespace([&](t42::test::ChildReport &report) {
    report.expect_ok(::mount(root().c_str(), root().c_str(), nullptr, MS_BIND, nullptr),
                     "bind mount of the root");
    report.expect_ok(
        ::mount(nullptr, root().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
        "read-only remount of the bind mount");
    char message[512];
    report.expect_eq(t42_install_recover(root().c_str(), message, sizeof message), T42_INSTALL_IDLE,
                     message);
    report.expect_eq(t42_install_state(root().c_str(), message, sizeof message), T42_INSTALL_IDLE,
                     message);
  });
  if (result.skipped) GTEST_SKIP() << result.text;
  EXPECT_EQ(result.text, "");
}

TEST_F(InstallTest, StateNames) {
  EXPECT_STREQ(t42_install_state_name(T42_INSTALL_IDLE), "idle");
  EXPECT_STREQ(t42_install_state_name(T42_INSTALL_UNCOMMITTED), "uncommitted");
  EXPECT_STREQ(t42_install_state_name(T42_INSTALL_INTERRUPTED), "interrupted");
  // A number that is no state gives a null pointer, so callers must test the name before printing
  // it.
  EXPECT_EQ(t42_install_state_name(3), nullptr);
  errno = 0;
  // A root that does not exist is an error, not an idle root, and the message names the path.
  EXPECT_EQ(t42_install_state(scratch_.file("nowhere").c_str(), message_, sizeof message_), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_NE(std::string(message_).find("nowhere"), std::string::npos) << message_;
}

}  // namespace
