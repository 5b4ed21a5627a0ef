/*
 * Drives the steps of an update one at a time and then together: reading the command line, judging
 * the unpacker's narration, taking its payload, placing the package, loading modules, applying a
 * release and counting boots. Steps that print run under capture and are judged by their status,
 * their messages and what they left on disk. fake_load takes the place of the kernel's loader and
 * notes its calls in the shared vector loaded, which has to be cleared before each run. The apply
 * test joins the steps, with a signed package and a shell script as unpacker.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <t42/crypto.h>
#include <t42/install.h>
#include "apply.h"
#include "cli.h"
#include "exit_status.h"
#include "modules.h"
#include "operations.h"
#include "placement.h"
#include "tar_writer.h"
#include "test_support.h"
#include "unpacker.h"

namespace {

using namespace t42::update;
using t42::test::capture;
using t42::test::exists;
using t42::test::read_text;
using t42::test::ScratchDir;
using t42::test::write_file;

const Log quiet_log(false);

TEST(T42UpdateCli, ParsesCommandsAndRefusesTheRest) {
  struct Case {
    std::vector<const char *> argv;
    bool ok;
    Command command;
    std::string root;
    bool commit;
    std::vector<std::string> operands;
    bool reboot = false;
    bool if_healthy = false;
  };
  // --reboot makes apply leave the release uncommitted, so commit is false there as with
  // --no-commit, and giving both is refused. The commit command takes --reboot together with
  // --if-healthy, not alone. --root belongs before the command and is refused after it. Past "--",
  // "-s" is an operand.
  const Case cases[] = {
      {{"status"}, true, Command::kStatus, "/", true, {}},
      {{"--root", "/r", "install", "a.tar"}, true, Command::kInstall, "/r", true, {"a.tar"}},
      {{"--root=/r", "recover"}, true, Command::kRecover, "/r", true, {}},
      {{"apply", "p", "s"}, true, Command::kApply, "/", true, {"p", "s"}},
      {{"apply", "--no-commit", "p", "s"}, true, Command::kApply, "/", false, {"p", "s"}},
      {{"apply", "p", "--", "-s"}, true, Command::kApply, "/", true, {"p", "-s"}},
      {{"apply", "--reboot", "p", "s"}, true, Command::kApply, "/", false, {"p", "s"}, true},
      {{"commit"}, true, Command::kCommit, "/", true, {}},
      {{"commit", "--if-healthy"}, true, Command::kCommit, "/", true, {}, false, true},
      {{"commit", "--reboot", "--if-healthy"}, true, Command::kCommit, "/", true, {}, true, true},
      {{"check"}, true, Command::kCheck, "/", true, {}},
      {{"--help"}, true, Command::kHelp, "/", true, {}},
      {{"-V"}, true, Command::kVersion, "/", true, {}},
      {{}, false, {}, {}, {}, {}},
      {{"frobnicate"}, false, {}, {}, {}, {}},
      {{"status", "extra"}, false, {}, {}, {}, {}},
      {{"install"}, false, {}, {}, {}, {}},
      {{"apply", "p"}, false, {}, {}, {}, {}},
      {{"install", "--no-commit", "a.tar"}, false, {}, {}, {}, {}},
      {{"--root"}, false, {}, {}, {}, {}},
      {{"--root=", "status"}, false, {}, {}, {}, {}},
      {{"--rot", "/r", "status"}, false, {}, {}, {}, {}},
      {{"status", "--root", "/r"}, false, {}, {}, {}, {}},
      {{"apply", "--reboot", "--no-commit", "p", "s"}, false, {}, {}, {}, {}},
      {{"apply", "--if-healthy", "p", "s"}, false, {}, {}, {}, {}},
      {{"commit", "--reboot"}, false, {}, {}, {}, {}},
      {{"check", "--reboot"}, false, {}, {}, {}, {}},
      {{"check", "extra"}, false, {}, {}, {}, {}},
  };
  for (const Case &c : cases) {
    std::vector<const char *> argv{"t42-update"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    std::string trace;
    for (const char *arg : c.argv) trace += std::string(arg) + " ";
    SCOPED_TRACE(trace);
    Invocation got;
    // A refusal arrives as a thrown t42::Error with EINVAL and a message. The continue skips the
    // comparisons, because got was not assigned then.
    try {
      got = parse_command_line(static_cast<int>(argv.size()), argv.data());
    } catch (const t42::Error &error) {
      EXPECT_FALSE(c.ok) << error.message;
      EXPECT_EQ(error.code, EINVAL);
      EXPECT_FALSE(error.message.empty());
      continue;
    }
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(got.command, c.command);
    EXPECT_EQ(got.root, c.root);
    EXPECT_EQ(got.commit, c.commit);
    EXPECT_EQ(got.operands, c.operands);
    EXPECT_EQ(got.reboot, c.reboot);
    EXPECT_EQ(got.if_healthy, c.if_healthy);
  }
}

// The match covers the whole line, and the count needs at least one decimal digit: no digits, a
// sign, 0x10 and a blank before or after all fail. Nothing is trimmed.
TEST(T42UpdateUnpacker, KnowsTheLineOfSuccessExactly) {
  for (const char *line : {"EVP_OpenFinal OK with 0 bytes", "EVP_OpenFinal OK with 16 bytes"}) {
    EXPECT_TRUE(is_success_line(line)) << line;
  }
  for (const char *line :
       {"", "EVP_OpenFinal OK with  bytes", "EVP_OpenFinal OK with -1 bytes",
        "EVP_OpenFinal OK with 0 bytes ", " EVP_OpenFinal OK with 0 bytes",
        "EVP_OpenFinal OK with 0x10 bytes", "Error in OpenFinal", "EVP_OpenFinal OK with 0"}) {
    EXPECT_FALSE(is_success_line(line)) << line;
  }
}

// The narration decides, and only when the program ended well and its last
// whole line is the line of success.
TEST(T42UpdateUnpacker, TrustsOnlyANarrationThatEndsInSuccess) {
  ScratchDir dir;
  const std::string program = dir.file("unpacker");
  // Only the first script is believed. The others have a line after the success, exit status 3, no
  // newline at the end or the line on standard error; the last two print nothing, one of them
  // dying by a signal. The script "true" shows that a clean exit alone is not enough.
  const struct {
    const char *script;
    int status;
  } cases[] = {
      {"echo 'Found magic T4V'; echo 'EVP_OpenFinal OK with 0 bytes'", kDone},
      {"echo 'EVP_OpenFinal OK with 0 bytes'; echo 'Error opening ouput file'", kNotUnpacked},
      {"echo 'EVP_OpenFinal OK with 0 bytes'; exit 3", kNotUnpacked},
      {"printf 'EVP_OpenFinal OK with 0 bytes'", kNotUnpacked},
      {"echo 'EVP_OpenFinal OK with 0 bytes' >&2", kNotUnpacked},
      {"kill -9 $$", kNotUnpacked},
      {"true", kNotUnpacked},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.script);
    write_file(program, std::string("#!/bin/sh\n") + c.script + "\n");
    ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
    int status = -1;
    capture([&] { status = run_unpacker(program, quiet_log); });
    EXPECT_EQ(status, c.status);
  }
  int status = -1;
  const auto out = capture([&] { status = run_unpacker(dir.file("missing"), quiet_log); });
  EXPECT_EQ(status, kNotUnpacked);
  EXPECT_NE(out.err.find("cannot run " + dir.file("missing")), std::string::npos) << out.err;
}

// A payload counts only as a regular file of root's with one link, reached
// without a symbolic link; its name is gone afterwards either way.
TEST(T42UpdateUnpacker, TakesOnlyAPayloadOfRootsWithOneLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the owners";
  ScratchDir dir;
  const std::string payload = dir.file("updater.tar");
  const std::string elsewhere = dir.file("elsewhere.tar");
  // plant gets both paths: payload, the name looked at, and elsewhere, an ordinary file of root's
  // for the links to lead to. As such a file is accepted when it stands at the name itself, a
  // refusal comes from the link.
  const struct {
    const char *name;
    bool trusted;
    void (*plant)(const std::string &payload, const std::string &elsewhere);
  } cases[] = {
      {"regular", true, [](const std::string &p, const std::string &) { write_file(p, "tar"); }},
      {"missing", false, [](const std::string &, const std::string &) {}},
      {"symlink", false,
       [](const std::string &p, const std::string &e) {
         ASSERT_EQ(::symlink(e.c_str(), p.c_str()), 0);
       }},
      {"hard link", false,
       [](const std::string &p, const std::string &e) {
         ASSERT_EQ(::link(e.c_str(), p.c_str()), 0);
       }},
      {"not root's", false,
       [](const std::string &p, const std::string &) {
         write_file(p, "tar");
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }},
      {"fifo", false,
       [](const std::string &p, const std::string &) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", false,
       [](const std::string &p, const std::string &) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(elsewhere, "tar");
    c.plant(payload, elsewhere);
    bool taken = false;
    capture([&] { taken = static_cast<bool>(take_payload(payload, quiet_log)); });
    EXPECT_EQ(taken, c.trusted);
    ::rmdir(payload.c_str());
    // The rmdir above removes nothing but a folder. Any other kind planted is gone because
    // take_payload removed the name, accepted or not. That elsewhere stays shows that a link went
    // without its target.
    EXPECT_FALSE(exists(payload));
    EXPECT_TRUE(exists(elsewhere));
  }
}

// Root's own download on the same file system is moved; another's is copied
// (0600, the original left); the unpacker's own file is refused by inode.
TEST(T42UpdatePlacement, MovesCopiesOrRefuses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the owners";
  ScratchDir dir;
  const std::string download = dir.file("update.dat");
  const std::string target = dir.file("updater_vane.dat");
  Placed placed{};

  // A file of root's that others may not write, in the same folder as the target: the conditions
  // for a move. It starts as 0644 so that the stat below can show the move tightening it to 0600.
  write_file(download, "package one");
  ASSERT_EQ(::chmod(download.c_str(), 0644), 0);
  capture([&] { EXPECT_EQ(place_package(download, target, quiet_log, placed), kDone); });
  EXPECT_EQ(placed, Placed::kMoved);
  EXPECT_FALSE(exists(download));
  EXPECT_EQ(read_text(target), "package one");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600U);

  // Renaming keeps the inode, so an owner or writer of the download who still had it open could
  // change the placed package. A copy is a new file, root's and 0600 as checked below, and the
  // download keeps its bytes.
  for (const auto &[name, prepare] :
       std::vector<std::pair<std::string, void (*)(const std::string &)>>{
           {"not root's", [](const std::string &p) { ASSERT_EQ(::chown(p.c_str(), 65534, 0), 0); }},
           {"writable by others",
            [](const std::string &p) { ASSERT_EQ(::chmod(p.c_str(), 0666), 0); }},
       }) {
    SCOPED_TRACE(name);
    write_file(download, "package two");
    prepare(download);
    capture([&] { EXPECT_EQ(place_package(download, target, quiet_log, placed), kDone); });
    EXPECT_EQ(placed, Placed::kCopied);
    EXPECT_EQ(read_text(download), "package two");
    EXPECT_EQ(read_text(target), "package two");
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600U);
    EXPECT_EQ(info.st_uid, 0U);
    ::unlink(download.c_str());
  }

  // The same file under another name, and through a symbolic link.
  write_file(target, "unpacker's own");
  // Both names now lead to one inode, which comparing the paths would not show. Moving or copying
  // a file onto itself could lose the package, so the call is refused as kUsage, and the content
  // is compared after both tries.
  ASSERT_EQ(::link(target.c_str(), download.c_str()), 0);
  capture([&] { EXPECT_EQ(place_package(download, target, quiet_log, placed), kUsage); });
  ::unlink(download.c_str());
  ASSERT_EQ(::symlink(target.c_str(), download.c_str()), 0);
  capture([&] { EXPECT_EQ(place_package(download, target, quiet_log, placed), kUsage); });
  EXPECT_EQ(read_text(target), "unpacker's own");
  EXPECT_FALSE(exists(dir.file("no.dat")));
  capture(
      [&] { EXPECT_EQ(place_package(dir.file("no.dat"), target, quiet_log, placed), kNotPlaced); });
}

// Modules are loaded through a fake: the host may not load one.
std::vector<std::string> loaded;
int fake_errno = 0;
// Notes the path before deciding, so modules that fail are in loaded too. The end of the name
// picks the outcome: present.ko fails with EEXIST, as the kernel answers for a module it already
// has, bad.ko with fake_errno, and others succeed. Ends are compared because the root stands in
// front of the path.
int fake_load(const char *path) {
  loaded.emplace_back(path);
  const std::string name(path);
  if (name.ends_with("present.ko")) {
    errno = EEXIST;
    return -1;
  }
  if (name.ends_with("bad.ko")) {
    errno = fake_errno;
    return -1;
  }
  return 1;
}

TEST(T42UpdateModules, LoadsTheReleasesListInOrder) {
  ScratchDir dir;
  const std::string root = dir.path();
  const std::string list = "/etc/t42/update-modules";
  ASSERT_EQ(::mkdir((root + "/etc").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/etc/t42").c_str(), 0755), 0);
  const struct {
    const char *name;
    const char *text;
    int status;
    std::vector<std::string> tried;
    bool already_loaded = false;
  } cases[] = {
      {"loads each, skipping comments and blank lines",
       "# modules\n\n/lib/a.ko\r\n/lib/b.ko\n",
       kDone,
       {"/lib/a.ko", "/lib/b.ko"}},
      {"an already loaded module is no failure, but is told",
       "/lib/present.ko\n/lib/a.ko\n",
       kDone,
       {"/lib/present.ko", "/lib/a.ko"},
       true},
      {"a failure stops at once",
       "/lib/a.ko\n/lib/bad.ko\n/lib/b.ko\n",
       kModuleFailed,
       {"/lib/a.ko", "/lib/bad.ko"}},
      {"a relative path fails", "lib/a.ko\n/lib/b.ko\n", kModuleFailed, {}},
  };
  // In the last case the relative path is turned down without a call of fake_load, and as the
  // first failure ends the run, /lib/b.ko is not tried either: loaded stays empty.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(root + list, c.text);
    loaded.clear();
    fake_errno = ENOEXEC;
    ModulesLoaded got{-1, false};
    // An empty ListMark stands for no list seen before, so the one at the path counts as the
    // release's own and is loaded.
    const auto out = capture(
        [&] { got = load_listed_modules(root, false, list, ListMark{}, fake_load, quiet_log); });
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.already_loaded, c.already_loaded);
    std::vector<std::string> expected;
    for (const std::string &module : c.tried) expected.push_back(root + module);
    EXPECT_EQ(loaded, expected);
    if (std::string(c.text).find("present") != std::string::npos) {
      EXPECT_NE(out.err.find("takes effect after a reboot"), std::string::npos) << out.err;
    }
  }

  // A list that the install did not replace is an earlier release's.
  write_file(root + list, "/lib/a.ko\n");
  loaded.clear();
  // Marked after the write, with nothing replacing the list since, so the loader finds the same
  // list again and loads nothing, which is still kDone.
  const ListMark before = mark_list(root + list);
  capture([&] {
    EXPECT_EQ(load_listed_modules(root, false, list, before, fake_load, quiet_log).status, kDone);
  });
  EXPECT_TRUE(loaded.empty());
  ASSERT_EQ(::unlink((root + list).c_str()), 0);
  capture([&] {
    EXPECT_EQ(load_listed_modules(root, false, list, ListMark{}, fake_load, quiet_log).status,
              kDone);
  });
  EXPECT_TRUE(loaded.empty());
}

// apply through a fake unpacker, with a real signature: a release whose
// modules load is committed unless apply is told otherwise; one that brings a
// module the kernel already has stays uncommitted, for the boot that loads it.
TEST(T42UpdateApply, CommitsOnlyAReleaseWhoseModulesAllTookEffect) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the payload's owner";
  ScratchDir dir;
  const std::string root = dir.file("root");
  // The empty string makes the root itself, which has to exist before etc, and etc before etc/t42.
  for (const char *folder : {"", "/etc", "/etc/t42"}) {
    ASSERT_EQ(::mkdir((root + folder).c_str(), 0755), 0);
  }
  const std::string release = dir.file("release.tar");
  const std::string unpacker = dir.file("unpacker");
  // The script copies the release to the path that settings gives for the payload and then prints
  // the line of success. As a plain copy made by root it meets the conditions of take_payload. The
  // tar is rebuilt for each case, so each run delivers that case's module list.
  write_file(unpacker, "#!/bin/sh\ncp " + release + " " + dir.file("updater.tar") +
                           "\necho 'EVP_OpenFinal OK with 0 bytes'\n");
  ASSERT_EQ(::chmod(unpacker.c_str(), 0700), 0);
  write_file(dir.file("vendor.pem"), t42::test::public_pem(t42::test::test_key()));
  const ApplySettings settings{dir.file("vendor.pem"),
                               unpacker,
                               dir.file("updater_vane.dat"),
                               dir.file("updater.tar"),
                               "/etc/t42/update-modules",
                               false,
                               fake_load};
  const Target target{root, false, quiet_log};
  // The last case brings an already loaded module just as the second does, yet its line is that of
  // --reboot: what apply was told comes before what the modules did.
  const struct {
    const char *name;
    const char *module;
    AfterInstall after;
    int state;
    const char *line;
  } cases[] = {
      {"modules loaded", "/lib/a.ko", AfterInstall::kCommit, T42_INSTALL_IDLE, "release committed"},
      {"a module already loaded", "/lib/present.ko", AfterInstall::kCommit, T42_INSTALL_UNCOMMITTED,
       "release left uncommitted, as a module it brings was already loaded; after a reboot the "
       "health check commits it"},
      {"--no-commit", "/lib/a.ko", AfterInstall::kLeaveUncommitted, T42_INSTALL_UNCOMMITTED,
       "release left uncommitted; commit or roll it back with t42-update"},
      {"--reboot", "/lib/present.ko", AfterInstall::kForReboot, T42_INSTALL_UNCOMMITTED,
       "release left uncommitted; the health check at the next boot commits it"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A list of the case's own, so that the install replaces the one before.
    t42::test::TarWriter(release)
        .file("etc/t42/update-modules", std::string(c.module) + "\n# " + c.name + "\n")
        .write();
    // The signature covers these bytes, so the package is signed anew in each case. The unpacker
    // script does not read them; the release comes from release.tar.
    const std::string package = dir.file("update.dat");
    write_file(package, std::string("package of ") + c.name);
    unsigned char signature[512];
    unsigned int length = 0;
    ASSERT_GT(sign_file_sha256(t42::test::test_key(), package.c_str(), signature, &length), 0);
    write_file(dir.file("update.sig"), signature, length);
    loaded.clear();
    int status = -1;
    const auto out = capture(
        [&] { status = run_apply(target, settings, package, dir.file("update.sig"), c.after); });
    EXPECT_EQ(status, kDone) << out.err;
    // One call with the root in front, also for a module already loaded: that is found out by
    // trying to load it.
    EXPECT_EQ(loaded, std::vector<std::string>{root + c.module});
    // The newline belongs to the search, since the lines for a release left uncommitted begin
    // alike.
    EXPECT_NE(out.err.find("t42-update: " + std::string(c.line) + "\n"), std::string::npos)
        << out.err;
    char message[256];
    EXPECT_EQ(t42_install_state(root.c_str(), message, sizeof message), c.state);
    if (c.state == T42_INSTALL_UNCOMMITTED) {
      // Takes the root back to idle, so the next case installs onto a settled tree.
      capture([&] { EXPECT_EQ(run_rollback(target), kDone); });
    }
  }
}

// The system's root leaves the path as it is. For another root the slashes at its end are dropped
// before joining, so "/srv/r//" gives one slash, and "/" gives "/etc/x" rather than "//etc/x".
TEST(T42UpdateModules, PathsLieUnderTheRoot) {
  EXPECT_EQ(in_root("/", true, "/etc/x"), "/etc/x");
  EXPECT_EQ(in_root("/srv/r", false, "/etc/x"), "/srv/r/etc/x");
  EXPECT_EQ(in_root("/srv/r//", false, "/etc/x"), "/srv/r/etc/x");
  EXPECT_EQ(in_root("/", false, "/etc/x"), "/etc/x");
}

// recover --boot counts each boot once, by the kernel's boot id; where that
// cannot be read (here an empty file over it), each run is a boot of its own,
// so that a release that never comes up is still rolled back after its
// boot-attempts (3 by default) rather than never.
TEST(T42UpdateRecover, CountsEachBootOnceAndEachRunWithoutABootId) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the archive's owner and a mount";
  // With the boot id, the four runs are one boot, below the limit of 3, and the release stays
  // uncommitted. Without it each run counts, which uses up the 3 attempts within the four runs,
  // and the rollback leaves the root idle.
  const struct {
    const char *name;
    bool hide_boot_id;
    int state_after_four_runs;
  } cases[] = {
      {"the kernel's boot id", false, T42_INSTALL_UNCOMMITTED},
      {"no boot id to read", true, T42_INSTALL_IDLE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string root = dir.file("root");
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    const std::string release = dir.file("release.tar");
    t42::test::TarWriter(release).file("etc/one", "release\n").write();
    // The namespace keeps the mount off the rest of the machine. Checks in the lambda go through
    // report rather than the EXPECT macros, and what failed comes back as result.text, which is
    // empty when all held.
    const auto result = t42::test::in_private_mount_namespace([&](t42::test::ChildReport &report) {
      // Reading the bound /dev/null gives the end of the file at once, so the boot id looks empty
      // without its path being gone.
      if (c.hide_boot_id) {
        report.expect_ok(
            ::mount("/dev/null", "/proc/sys/kernel/random/boot_id", nullptr, MS_BIND, nullptr),
            "mount --bind /dev/null over the boot id");
      }
      const Target target{root, false, quiet_log};
      std::string said;
      said += capture([&] {
                report.expect_eq(run_install(target, release, false), kDone, "install");
              }).err;
      for (int run = 0; run < 4; ++run) {
        said += capture([&] {
                  report.expect_eq(run_recover(target, true), kDone, "recover --boot");
                }).err;
      }
      char message[256];
      report.expect_eq(t42_install_state(root.c_str(), message, sizeof message),
                       c.state_after_four_runs,
                       "the state after four runs of recover --boot: " + said);
      report.check(!c.hide_boot_id ||
                       said.find("cannot read /proc/sys/kernel/random/boot_id: this run is taken "
                                 "for a boot of its own") != std::string::npos,
                   "the line about the boot id: " + said);
    });
    if (result.skipped) GTEST_SKIP() << result.text;
    EXPECT_EQ(result.text, "");
  }
}

}  // namespace
