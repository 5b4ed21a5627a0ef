// Releases with an identity: the manifest each install records, what the
// next one removes by it, unit-local paths, verify, versions, the status,
// boot counting; and the switch's way back when it fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <t42/install.h>
#include "install/release_info.h"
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

const SnapshotOptions kWithFolderMtimes{true};

// What the tests hear of one operation: its result, errno, message and notes.
struct Outcome {
  int result = 0;
  int error = 0;
  std::string message;
  std::vector<std::string> notes;

  [[nodiscard]] bool noted(const std::string &text) const {
    for (const std::string &note : notes) {
      if (note.find(text) != std::string::npos) return true;
    }
    return false;
  }
  [[nodiscard]] std::string said() const {
    std::string all = message;
    for (const std::string &note : notes) all += "\n  " + note;
    return all;
  }
};

void collect(const char *line, void *context) {
  static_cast<std::vector<std::string> *>(context)->push_back(line);
}

class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(root().c_str(), 0755), 0); }

  [[nodiscard]] std::string root() const { return scratch_.file("root"); }
  [[nodiscard]] std::string in_root(const std::string &path) const { return root() + "/" + path; }

  // Runs an operation with options that collect its notes.
  template <typename Call>
  Outcome run(Call &&call, t42_install_options options = {}) {
    Outcome outcome;
    char message[1024] = "";
    options.note = collect;
    options.note_context = &outcome.notes;
    errno = 0;
    outcome.result = call(options, message, sizeof message);
    outcome.error = errno;
    outcome.message = message;
    return outcome;
  }

  Outcome install(const std::string &archive, t42_install_options options = {}) {
    return run(
        [&](const t42_install_options &o, char *message, std::size_t size) {
          const t42::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
          return t42_install_fd_with(root().c_str(), fd.get(), &o, message, size);
        },
        options);
  }
  Outcome rollback() {
    return run([&](const t42_install_options &o, char *message, std::size_t size) {
      return t42_install_rollback_with(root().c_str(), &o, message, size);
    });
  }
  Outcome recover(t42_install_options options = {}) {
    return run(
        [&](const t42_install_options &o, char *message, std::size_t size) {
          return t42_install_recover_with(root().c_str(), &o, message, size);
        },
        options);
  }
  void commit() {
    char message[512];
    ASSERT_EQ(t42_install_commit(root().c_str(), message, sizeof message), 0) << message;
  }
  int state() {
    char message[256];
    return t42_install_state(root().c_str(), message, sizeof message);
  }

  // "PATH: WHAT" lines of verify, and its count.
  std::pair<int, std::string> verify() {
    std::string lines;
    char message[512] = "";
    const int count = t42_install_verify(
        root().c_str(),
        [](const char *path, const char *what, void *context) {
          *static_cast<std::string *>(context) += std::string(path) + ": " + what + "\n";
        },
        &lines, message, sizeof message);
    if (count < 0) lines = std::string("failed: ") + message;
    return {count, lines};
  }

  // What GNU tar makes of archive in an empty folder: the reference for a
  // root that becomes the release.
  TreeSnapshot clean_extraction(const std::string &archive) {
    const std::string folder = scratch_.file("clean" + std::to_string(++extractions_));
    EXPECT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const auto tar = t42::test::run_process(
        {"/bin/sh", "-c", "umask 022 && exec /bin/tar --numeric-owner -xpf \"$0\" -C \"$1\"",
         archive, folder});
    EXPECT_EQ(tar.status, 0) << tar.err;
    return snapshot_tree(folder, kWithFolderMtimes);
  }

  std::string release_file(const std::string &version) {
    return "NAME=\"T42VANE test\"\nVERSION=" + version + "\n";
  }

  ScratchDir scratch_;
  int extractions_ = 0;
};

// Release A as a unit has it, then B, which drops a file and a folder tree
// of A, turns a folder of A into a symbolic link and a link of A into a
// folder, and no longer lists a folder of A that holds a file made on the
// unit. The root becomes B exactly, but for that file and the folder that
// holds it, which stay with a line; verify finds B; a rollback gives A back
// exactly, with its manifest, and verify finds A.
TEST_F(ReleaseTest, TheRootBecomesTheReleaseAndARollbackTheOneBefore) {
  Tar a(scratch_.file("a.tar"));
  a.folder("etc/", {0755, 0, 0, 1600000000})
      .folder("etc/t42/", {0755, 0, 0, 1600000000})
      .file("etc/t42/release", release_file("1"), {0644, 0, 0, 1600000001})
      .file("etc/nanorc", "set nowrap\n", {0644, 0, 0, 1600000002})
      .folder("usr/", {0755, 0, 0, 1600000000})
      .folder("usr/share/", {0755, 0, 0, 1600000000})
      .folder("usr/share/nano/", {0755, 0, 0, 1600000003})
      .file("usr/share/nano/c.nanorc", "syntax c\n", {0644, 0, 0, 1600000004})
      .folder("usr/share/nano/extra/", {0755, 0, 0, 1600000005})
      .file("usr/share/nano/extra/x.nanorc", "x\n", {0644, 0, 0, 1600000006})
      .folder("usr/lib64/", {0755, 0, 0, 1600000007})
      .file("usr/lib64/ld.so", "loader\n", {0755, 0, 0, 1600000008})
      .symlink("usr/lib32", "lib64", {0777, 0, 0, 1600000009})
      .folder("var/", {0755, 0, 0, 1600000000})
      .folder("var/cache/", {0755, 0, 0, 1600000010})
      .file("var/cache/index", "cached\n", {0644, 0, 0, 1600000011});
  const std::string archive_a = a.write();
  Tar b(scratch_.file("b.tar"));
  b.folder("etc/", {0755, 0, 0, 1700000000})
      .folder("etc/t42/", {0755, 0, 0, 1700000000})
      .file("etc/t42/release", release_file("2"), {0644, 0, 0, 1700000001})
      .file("etc/ssh_config", "Host *\n", {0644, 0, 0, 1700000002})
      .folder("usr/", {0755, 0, 0, 1700000000})
      .folder("usr/share/", {0755, 0, 0, 1700000000})
      .symlink("usr/lib64", "lib", {0777, 0, 0, 1700000003})
      .folder("usr/lib/", {0755, 0, 0, 1700000004})
      .file("usr/lib/ld.so", "loader 2\n", {0755, 0, 0, 1700000005})
      .folder("usr/lib32/", {0755, 0, 0, 1700000006})
      .file("usr/lib32/ld.so", "loader 32\n", {0755, 0, 0, 1700000007})
      .folder("var/", {0755, 0, 0, 1700000000});
  const std::string archive_b = b.write();

  ASSERT_EQ(install(archive_a).result, 0);
  commit();
  // Made on the unit: a file in a folder that only A lists.
  t42::test::write_file(in_root("var/cache/made-here"), std::string("the unit's\n"));
  const TreeSnapshot unit_a = snapshot_tree(root(), kWithFolderMtimes);

  const Outcome installed = install(archive_b);
  ASSERT_EQ(installed.result, 0) << installed.said();
  EXPECT_TRUE(installed.noted("/var/cache: kept: it holds ")) << installed.said();
  TreeSnapshot expected = clean_extraction(archive_b);
  const TreeSnapshot tree = snapshot_tree(root(), kWithFolderMtimes);
  for (const char *kept : {"var/cache", "var/cache/made-here"}) expected[kept] = tree.at(kept);
  expected[""] = tree.at("");  // "." is no entry: the root keeps its own mode and times
  EXPECT_EQ(tree_difference(expected, tree), "");
  EXPECT_EQ(verify(), std::make_pair(0, std::string()));
  struct stat manifest {};
  ASSERT_EQ(::stat(in_root(".t42-update/manifest").c_str(), &manifest), 0);
  EXPECT_EQ(manifest.st_mode & 07777, 0600U);
  EXPECT_EQ(manifest.st_uid, 0U);

  const Outcome rolled_back = rollback();
  ASSERT_EQ(rolled_back.result, 0) << rolled_back.said();
  EXPECT_EQ(tree_difference(unit_a, snapshot_tree(root(), kWithFolderMtimes)), "");
  EXPECT_EQ(verify(), std::make_pair(0, std::string()));
  t42_install_status status{};
  char message[256];
  ASSERT_EQ(t42_install_get_status(root().c_str(), &status, message, sizeof message), 0);
  EXPECT_STREQ(status.release.version, "1");
}

// A folder of the old release that holds something no release installed
// cannot become a link: the install is refused before anything changes,
// naming what it holds. One that holds only the release's turns into a link
// and, a release later, back into a folder.
TEST_F(ReleaseTest, AFolderChangesTypeOnlyWhenAllBelowItIsThePreviousRelease) {
  const auto release = [&](const char *name, bool folder, const std::string &version) {
    Tar tar(scratch_.file(name));
    tar.file("etc/t42/release", release_file(version));
    if (folder) {
      tar.folder("opt/app/", {0755, 0, 0, 1600000000}).file("opt/app/run", "#!/bin/sh\n");
    } else {
      tar.folder("opt/app2/").file("opt/app2/run", "#!/bin/sh\n").symlink("opt/app", "app2");
    }
    return tar.write();
  };
  const std::string folder_a = release("a.tar", true, "1");
  const std::string link_b = release("b.tar", false, "2");
  const std::string folder_c = release("c.tar", true, "3");
  ASSERT_EQ(install(folder_a).result, 0);
  commit();

  t42::test::write_file(in_root("opt/app/made-here"), std::string("the unit's\n"));
  const TreeSnapshot before = snapshot_tree(root(), SnapshotOptions{true, {}});
  const Outcome refused = install(link_b);
  EXPECT_EQ(refused.result, -1);
  EXPECT_EQ(refused.error, EISDIR) << refused.said();
  EXPECT_NE(refused.message.find("opt/app: refused: the folder cannot become a symbolic link: it "
                                 "holds " +
                                 in_root("opt/app/made-here")),
            std::string::npos)
      << refused.message;
  EXPECT_EQ(tree_difference(before, snapshot_tree(root(), SnapshotOptions{true, {}})), "");
  EXPECT_EQ(state(), T42_INSTALL_IDLE);

  ASSERT_EQ(::unlink(in_root("opt/app/made-here").c_str()), 0);
  const Outcome to_link = install(link_b);
  ASSERT_EQ(to_link.result, 0) << to_link.said();
  char target[16] = "";
  EXPECT_EQ(::readlink(in_root("opt/app").c_str(), target, sizeof target), 4);
  EXPECT_EQ(verify(), std::make_pair(0, std::string()));
  commit();
  const Outcome to_folder = install(folder_c);
  ASSERT_EQ(to_folder.result, 0) << to_folder.said();
  EXPECT_EQ(t42::test::read_text(in_root("opt/app/run")), "#!/bin/sh\n");
  EXPECT_EQ(verify(), std::make_pair(0, std::string()));
  const TreeSnapshot c = snapshot_tree(root());
  ASSERT_EQ(rollback().result, 0);
  EXPECT_EQ(::readlink(in_root("opt/app").c_str(), target, sizeof target), 4);
  EXPECT_EQ(verify(), std::make_pair(0, std::string()));
}

// Unit-local paths that the unit holds stay as they are, and are never
// removed; where the unit has none, the release's copy is installed. verify
// leaves them out.
TEST_F(ReleaseTest, KeepsTheUnitsOwnPaths) {
  const auto release = [&](const char *name, const std::string &version, bool with_log) {
    Tar tar(scratch_.file(name));
    tar.file("etc/t42/release", release_file(version))
        .file("etc/t42/unit-local", "# the unit's own\n/etc/machine-id\n/var/log/\n")
        .file("etc/machine-id", "the release's\n")
        .folder("var/log/", {0755});
    if (with_log) tar.file("var/log/release.log", "from the release\n");
    return tar.write();
  };
  const std::string first = release("a.tar", "1", true);
  const std::string second = release("b.tar", "2", false);
  ASSERT_EQ(::mkdir(in_root("etc").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(in_root("var").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(in_root("var/log").c_str(), 0750), 0);
  t42::test::write_file(in_root("etc/machine-id"), std::string("the unit's\n"));
  t42::test::write_file(in_root("var/log/unit.log"), std::string("from the unit\n"));

  ASSERT_EQ(install(first).result, 0);
  EXPECT_EQ(t42::test::read_text(in_root("etc/machine-id")), "the unit's\n");
  EXPECT_EQ(t42::test::read_text(in_root("var/log/unit.log")), "from the unit\n");
  EXPECT_EQ(t42::test::read_text(in_root("var/log/release.log")), "from the release\n");
  struct stat log {};
  ASSERT_EQ(::stat(in_root("var/log").c_str(), &log), 0);
  EXPECT_EQ(log.st_mode & 07777, 0750U) << "the unit's folder keeps its mode";
  EXPECT_EQ(verify(), std::make_pair(0, std::string()));
  commit();
  t42::test::write_file(in_root("var/log/release.log"), std::string("grown on the unit\n"));
  ASSERT_EQ(install(second).result, 0);
  EXPECT_EQ(t42::test::read_text(in_root("var/log/release.log")), "grown on the unit\n");
  EXPECT_EQ(t42::test::read_text(in_root("etc/machine-id")), "the unit's\n");
}

// Each way a tree can stop being the release is one line of verify.
TEST_F(ReleaseTest, VerifyNamesEachDifference) {
  Tar tar(scratch_.file("a.tar"));
  tar.file("etc/t42/release", release_file("1"))
      .file("etc/conf", "conf\n", {0644, 0, 0})
      .file("bin/ping", "ping\n", {0755, 0, 0, 1700000000, 0, "SCHILY.xattr.trusted.cap=net"})
      .symlink("bin/sh", "busybox")
      .file("bin/busybox", "busybox\n", {0755});
  ASSERT_EQ(install(tar.write()).result, 0);
  ASSERT_EQ(verify(), std::make_pair(0, std::string()));
  const struct {
    const char *what;
    void (*change)(const std::string &root);
    void (*undo)(const std::string &root);
    const char *line;
  } changes[] = {
      {"a byte changed",
       [](const std::string &r) { t42::test::write_file(r + "/etc/conf", std::string("conF\n")); },
       [](const std::string &r) { t42::test::write_file(r + "/etc/conf", std::string("conf\n")); },
       "/etc/conf: content\n"},
      {"a chmod",
       [](const std::string &r) { ASSERT_EQ(::chmod((r + "/etc/conf").c_str(), 0666), 0); },
       [](const std::string &r) { ASSERT_EQ(::chmod((r + "/etc/conf").c_str(), 0644), 0); },
       "/etc/conf: mode\n"},
      {"a chown",
       [](const std::string &r) { ASSERT_EQ(::chown((r + "/etc/conf").c_str(), 7, 0), 0); },
       [](const std::string &r) { ASSERT_EQ(::chown((r + "/etc/conf").c_str(), 0, 0), 0); },
       "/etc/conf: owner\n"},
      {"a removed file",
       [](const std::string &r) {
         ASSERT_EQ(::rename((r + "/etc/conf").c_str(), (r + "/conf").c_str()), 0);
       },
       [](const std::string &r) {
         ASSERT_EQ(::rename((r + "/conf").c_str(), (r + "/etc/conf").c_str()), 0);
       },
       "/etc/conf: missing\n"},
      {"a replaced link",
       [](const std::string &r) {
         ASSERT_EQ(::unlink((r + "/bin/sh").c_str()), 0);
         ASSERT_EQ(::symlink("dash", (r + "/bin/sh").c_str()), 0);
       },
       [](const std::string &r) {
         ASSERT_EQ(::unlink((r + "/bin/sh").c_str()), 0);
         ASSERT_EQ(::symlink("busybox", (r + "/bin/sh").c_str()), 0);
       },
       "/bin/sh: target\n"},
      {"a dropped attribute",
       [](const std::string &r) {
         ASSERT_EQ(::lremovexattr((r + "/bin/ping").c_str(), "trusted.cap"), 0);
       },
       [](const std::string &r) {
         ASSERT_EQ(::lsetxattr((r + "/bin/ping").c_str(), "trusted.cap", "net", 3, 0), 0);
       },
       "/bin/ping: xattrs\n"},
      {"a file become a folder",
       [](const std::string &r) {
         ASSERT_EQ(::rename((r + "/bin/busybox").c_str(), (r + "/busybox").c_str()), 0);
         ASSERT_EQ(::mkdir((r + "/bin/busybox").c_str(), 0755), 0);
       },
       [](const std::string &r) {
         ASSERT_EQ(::rmdir((r + "/bin/busybox").c_str()), 0);
         ASSERT_EQ(::rename((r + "/busybox").c_str(), (r + "/bin/busybox").c_str()), 0);
       },
       "/bin/busybox: type\n"},
  };
  for (const auto &change : changes) {
    SCOPED_TRACE(change.what);
    change.change(root());
    EXPECT_EQ(verify(), std::make_pair(1, std::string(change.line)));
    change.undo(root());
    EXPECT_EQ(verify(), std::make_pair(0, std::string()));
  }
}

// An older release is refused, ordered as dpkg orders versions, unless asked
// for; a rollback to the older one is never refused.
TEST_F(ReleaseTest, RefusesAnOlderRelease) {
  const auto release = [&](const char *name, const std::string &version) {
    Tar tar(scratch_.file(name));
    return tar.file("etc/t42/release", release_file(version)).file("opt/v", version).write();
  };
  ASSERT_EQ(install(release("a.tar", "1.9")).result, 0);
  commit();
  const Outcome newer = install(release("b.tar", "1.10~rc1"));
  ASSERT_EQ(newer.result, 0) << newer.said();
  commit();
  const TreeSnapshot before = snapshot_tree(root(), SnapshotOptions{true, {}});
  const std::string older = release("c.tar", "1.9+build2");
  const Outcome refused = install(older);
  EXPECT_EQ(refused.result, -1);
  EXPECT_EQ(refused.error, EDOM);
  EXPECT_NE(refused.message.find("release 1.9+build2 is older than the installed 1.10~rc1"),
            std::string::npos)
      << refused.message;
  EXPECT_EQ(tree_difference(before, snapshot_tree(root(), SnapshotOptions{true, {}})), "");
  t42_install_options allow{};
  allow.allow_downgrade = 1;
  const Outcome allowed = install(older, allow);
  ASSERT_EQ(allowed.result, 0) << allowed.said();
  t42_install_status status{};
  char message[256];
  ASSERT_EQ(t42_install_get_status(root().c_str(), &status, message, sizeof message), 0);
  EXPECT_EQ(status.state, T42_INSTALL_UNCOMMITTED);
  EXPECT_STREQ(status.release.version, "1.9+build2");
  EXPECT_STREQ(status.previous.version, "1.10~rc1");
  ASSERT_EQ(rollback().result, 0);

  // A release without a version installs, with a line saying so.
  Tar plain(scratch_.file("plain.tar"));
  const Outcome unnamed = install(plain.file("opt/w", "w").write());
  ASSERT_EQ(unnamed.result, 0);
  EXPECT_TRUE(unnamed.noted("the release names no version in etc/t42/release")) << unnamed.said();
}

// Versions are ordered as dpkg --compare-versions orders them: the machine's
// own dpkg is the reference for each pair.
TEST(VersionOrder, AsDpkgComparesVersions) {
  // Debian's dpkg, not another's applet of the name (busybox on the unit).
  const auto which = t42::test::run_process({"/usr/bin/dpkg", "--version"});
  if (which.status != 0 || which.out.find("Debian 'dpkg'") == std::string::npos) {
    GTEST_SKIP() << "no Debian dpkg here";
  }
  const char *const versions[] = {"1",       "1.0",   "1.0-1",   "1.0-2", "1.0~rc1",
                                  "1.0+b1",  "1:0.9", "2",       "10",    "1.10",
                                  "1.9",     "1.a",   "1.0a",    "1.0~~", "1.0~",
                                  "0:1.0",   "1.0.0", "2.0-0.1", "2.0-0", "1.2.3-4ubuntu1",
                                  "1.2.3-4", "1.2.3"};
  for (const char *a : versions) {
    for (const char *b : versions) {
      const auto dpkg = t42::test::run_process({"/usr/bin/dpkg", "--compare-versions", a, "lt", b});
      ASSERT_TRUE(dpkg.status == 0 || dpkg.status == 1) << dpkg.err;
      const bool less = t42::install::compare_versions(a, b) < 0;
      EXPECT_EQ(less, dpkg.status == 0) << a << " < " << b;
    }
  }
}

// The boot-time recovery counts each boot of an uncommitted release once,
// and rolls it back when more boots than allowed passed without a commit.
TEST_F(ReleaseTest, RollsBackAReleaseThatBootsTooOften) {
  Tar old_release(scratch_.file("a.tar"));
  ASSERT_EQ(install(old_release.file("etc/t42/release", release_file("1")).write()).result, 0);
  commit();
  const TreeSnapshot before = snapshot_tree(root(), kWithFolderMtimes);
  Tar new_release(scratch_.file("b.tar"));
  t42_install_options at_install{};
  at_install.boot_id = "boot-0";
  ASSERT_EQ(
      install(new_release.file("etc/t42/release", release_file("2")).write(), at_install).result,
      0);
  const auto boot = [&](const char *id) {
    t42_install_options options{};
    options.boot_id = id;
    options.boot_attempts = 2;
    return recover(options);
  };
  const auto boots = [&] {
    t42_install_status status{};
    char message[256];
    EXPECT_EQ(t42_install_get_status(root().c_str(), &status, message, sizeof message), 0);
    return status.boots;
  };
  EXPECT_EQ(boots(), 0U);
  EXPECT_EQ(boot("boot-0").result, T42_INSTALL_UNCOMMITTED) << "the install's own boot counts not";
  EXPECT_EQ(boots(), 0U);
  Outcome first = boot("boot-1");
  EXPECT_EQ(first.result, T42_INSTALL_UNCOMMITTED);
  EXPECT_TRUE(first.noted("boot 1 of the uncommitted release, 2 allowed")) << first.said();
  EXPECT_EQ(boot("boot-1").result, T42_INSTALL_UNCOMMITTED) << "one boot counts once";
  EXPECT_EQ(boot("boot-2").result, T42_INSTALL_UNCOMMITTED);
  EXPECT_EQ(boots(), 2U);
  const Outcome third = boot("boot-3");
  EXPECT_EQ(third.result, T42_INSTALL_IDLE);
  EXPECT_EQ(third.message,
            "the uncommitted release was rolled back after 3 boots without a commit, the previous "
            "release is back");
  EXPECT_EQ(tree_difference(before, snapshot_tree(root(), kWithFolderMtimes)), "");
  // Without a boot to count, recovery leaves an uncommitted release alone.
  ASSERT_EQ(install(scratch_.file("b.tar")).result, 0);
  EXPECT_EQ(recover().result, T42_INSTALL_UNCOMMITTED);
  EXPECT_EQ(boots(), 0U);
}

// A failure after the commit point rolls the root back to the old release;
// when the rollback fails too, the root is left interrupted with both causes
// named, and a rollback finishes the work once they are gone. Failures are
// injected into the switch's renames (renameat2).
TEST_F(ReleaseTest, AFailureAfterTheCommitPointGoesBack) {
  Tar old_release(scratch_.file("a.tar"));
  old_release.file("etc/t42/release", release_file("1"))
      .file("etc/a", "a1\n")
      .file("etc/b", "b1\n")
      .file("etc/c", "c1\n");
  ASSERT_EQ(install(old_release.write()).result, 0);
  commit();
  const TreeSnapshot before = snapshot_tree(root(), kWithFolderMtimes);
  Tar new_release(scratch_.file("b.tar"));
  new_release.file("etc/t42/release", release_file("2"))
      .file("etc/a", "a2\n")
      .file("etc/b", "b2\n")
      .file("etc/c", "c2\n")
      .file("opt/new", "n\n");
  const std::string archive = new_release.write();
  // Lets the first renames into and out of the staging folder (s<N>) run,
  // then fails the next with EIO, or (every_later) each one after it.
  const auto failing = [](int allowed, bool every_later) {
    auto count = std::make_shared<int>(0);
    return [=](int, const char *from, int, const char *to, unsigned) {
      if (from[0] != 's' && to[0] != 's') return -1;
      ++*count;
      if (*count <= allowed || (!every_later && *count > allowed + 1)) return -1;
      errno = EIO;
      return -2;
    };
  };

  t42::test::before_rename = failing(2, false);
  const Outcome failed = install(archive);
  t42::test::before_rename = nullptr;
  EXPECT_EQ(failed.result, -1);
  EXPECT_EQ(failed.error, EIO) << failed.said();
  EXPECT_NE(failed.message.find("the install was rolled back, the old release stays"),
            std::string::npos)
      << failed.message;
  EXPECT_EQ(state(), T42_INSTALL_IDLE);
  EXPECT_EQ(tree_difference(before, snapshot_tree(root(), kWithFolderMtimes)), "");

  t42::test::before_rename = failing(2, true);
  const Outcome wedged = install(archive);
  t42::test::before_rename = nullptr;
  EXPECT_EQ(wedged.result, -1);
  EXPECT_EQ(wedged.error, ENOTRECOVERABLE) << wedged.said();
  EXPECT_NE(wedged.message.find("rolling back failed too"), std::string::npos) << wedged.message;
  EXPECT_EQ(state(), T42_INSTALL_INTERRUPTED);
  const Outcome mended = rollback();
  ASSERT_EQ(mended.result, 0) << mended.said();
  EXPECT_EQ(state(), T42_INSTALL_IDLE);
  EXPECT_EQ(tree_difference(before, snapshot_tree(root(), kWithFolderMtimes)), "");
  EXPECT_EQ(verify(), std::make_pair(0, std::string()));
}

// Something planted at a path of the release after the last check, right
// before the switch puts the release's object there (a file, a folder, a
// symbolic link to a folder outside): it is exchanged into the staging folder
// (never followed, never adopted), a line names it, and a rollback puts it
// back as it was.
TEST_F(ReleaseTest, AnObjectPlantedBeforeTheSwitchIsKeptAsideNeverFollowed) {
  ASSERT_EQ(::mkdir(in_root("tmp").c_str(), 01777), 0);
  ASSERT_EQ(::chmod(in_root("tmp").c_str(), 01777), 0);
  const std::string outside = scratch_.file("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  Tar tar(scratch_.file("a.tar"));
  tar.file("tmp/file", "the release's\n")
      .folder("tmp/folder/")
      .file("tmp/folder/x", "x\n")
      .file("tmp/cache/y", "y\n");
  const std::string archive = tar.write();
  const auto plant = [&](const char *to) {
    const std::string path = in_root(std::string("tmp/") + to);
    if (std::string(to) == "file") {
      t42::test::write_file(path, std::string("planted\n"));
    } else if (std::string(to) == "folder") {
      ASSERT_EQ(::mkdir(path.c_str(), 0777), 0);
    } else {
      ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
    }
    ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
  };
  t42::test::before_rename = [&](int, const char *, int, const char *to, unsigned flags) {
    const std::string name = to;
    if ((flags & RENAME_NOREPLACE) != 0 &&
        (name == "file" || name == "folder" || name == "cache")) {
      plant(to);
    }
    return -1;
  };
  const TreeSnapshot before_plant = snapshot_tree(root(), kWithFolderMtimes);
  const Outcome installed = install(archive);
  t42::test::before_rename = nullptr;
  ASSERT_EQ(installed.result, 0) << installed.said();
  for (const char *name : {"/tmp/file: held", "/tmp/folder: held", "/tmp/cache: held"}) {
    EXPECT_TRUE(installed.noted(name)) << name << ": " << installed.said();
  }
  EXPECT_EQ(t42::test::read_text(in_root("tmp/file")), "the release's\n");
  EXPECT_EQ(t42::test::read_text(in_root("tmp/cache/y")), "y\n");
  struct stat st {};
  ASSERT_EQ(::lstat(in_root("tmp/folder").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0U) << "the planted folder was adopted";
  EXPECT_EQ(t42::test::run_process({"/bin/ls", "-A", outside}).out, "")
      << "a planted link was followed";
  ASSERT_EQ(rollback().result, 0);
  // The planted objects are back as they were planted; the rest as before.
  EXPECT_EQ(t42::test::read_text(in_root("tmp/file")), "planted\n");
  ASSERT_EQ(::lstat(in_root("tmp/cache").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(st.st_uid, 65534U);
  TreeSnapshot after = snapshot_tree(root(), kWithFolderMtimes);
  for (const char *planted : {"tmp/file", "tmp/folder", "tmp/cache"}) {
    EXPECT_EQ(after.erase(planted), 1U) << planted;
  }
  EXPECT_EQ(tree_difference(before_plant, after), "");
}

// A folder of the release that another user swaps for one of theirs after
// the last check (here in a folder anyone may write, without the sticky bit)
// is never written into: the switch finds it is not the folder the plan saw
// and goes back, and nothing of the release lands in the other user's folder.
TEST_F(ReleaseTest, NeverWritesIntoAFolderSwappedAfterTheCheck) {
  Tar old_release(scratch_.file("a.tar"));
  old_release.folder("share/", {0777}).folder("share/app/", {0755}).file("share/app/x", "old\n");
  ASSERT_EQ(install(old_release.write()).result, 0);
  commit();
  Tar new_release(scratch_.file("b.tar"));
  new_release.folder("share/", {0777}).folder("share/app/", {0755}).file("share/app/x", "new\n");
  const std::string archive = new_release.write();
  const std::string app = in_root("share/app");
  // Right after the check, as the install makes sure its staging folder can
  // exchange names (the first renameat2 of all).
  t42::test::before_rename = [&](int, const char *from, int, const char *, unsigned) {
    if (std::string(from) == "x") {
      EXPECT_EQ(::rename(app.c_str(), (app + "-moved").c_str()), 0);
      EXPECT_EQ(::mkdir(app.c_str(), 0777), 0);
      EXPECT_EQ(::chown(app.c_str(), 65534, 65534), 0);
    }
    return -1;
  };
  const Outcome swapped = install(archive);
  t42::test::before_rename = nullptr;
  EXPECT_EQ(swapped.result, -1);
  EXPECT_EQ(swapped.error, EAGAIN) << swapped.said();
  EXPECT_NE(swapped.message.find("share/app: no longer the folder the install planned for"),
            std::string::npos)
      << swapped.message;
  EXPECT_EQ(t42::test::run_process({"/bin/ls", "-A", app}).out, "");
  EXPECT_EQ(t42::test::read_text(app + "-moved/x"), "old\n");
  EXPECT_EQ(state(), T42_INSTALL_IDLE);
}

}  // namespace
