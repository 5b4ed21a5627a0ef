#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cli.h"
#include "exit_status.h"
#include "modules.h"
#include "placement.h"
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
  const Case cases[] = {
      {{"status"}, true, Command::kStatus, "/", true, {}},
      {{"--root", "/r", "install", "a.tar"}, true, Command::kInstall, "/r", true, {"a.tar"}},
      {{"--root=/r", "recover"}, true, Command::kRecover, "/r", true, {}},
      {{"apply", "p", "s"}, true, Command::kApply, "/", true, {"p", "s"}},
      {{"apply", "--no-commit", "p", "s"}, true, Command::kApply, "/", false, {"p", "s"}},
      {{"apply", "p", "--", "-s"}, true, Command::kApply, "/", true, {"p", "-s"}},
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

  write_file(download, "package one");
  ASSERT_EQ(::chmod(download.c_str(), 0644), 0);
  capture([&] { EXPECT_EQ(place_package(download, target, quiet_log, placed), kDone); });
  EXPECT_EQ(placed, Placed::kMoved);
  EXPECT_FALSE(exists(download));
  EXPECT_EQ(read_text(target), "package one");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600U);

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
  } cases[] = {
      {"loads each, skipping comments and blank lines",
       "# modules\n\n/lib/a.ko\r\n/lib/b.ko\n",
       kDone,
       {"/lib/a.ko", "/lib/b.ko"}},
      {"an already loaded module is no failure",
       "/lib/present.ko\n/lib/a.ko\n",
       kDone,
       {"/lib/present.ko", "/lib/a.ko"}},
      {"a failure stops at once",
       "/lib/a.ko\n/lib/bad.ko\n/lib/b.ko\n",
       kModuleFailed,
       {"/lib/a.ko", "/lib/bad.ko"}},
      {"a relative path fails", "lib/a.ko\n/lib/b.ko\n", kModuleFailed, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(root + list, c.text);
    loaded.clear();
    fake_errno = ENOEXEC;
    int status = -1;
    const auto out = capture(
        [&] { status = load_listed_modules(root, false, list, ListMark{}, fake_load, quiet_log); });
    EXPECT_EQ(status, c.status);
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
  const ListMark before = mark_list(root + list);
  capture([&] {
    EXPECT_EQ(load_listed_modules(root, false, list, before, fake_load, quiet_log), kDone);
  });
  EXPECT_TRUE(loaded.empty());
  ASSERT_EQ(::unlink((root + list).c_str()), 0);
  capture([&] {
    EXPECT_EQ(load_listed_modules(root, false, list, ListMark{}, fake_load, quiet_log), kDone);
  });
  EXPECT_TRUE(loaded.empty());
}

TEST(T42UpdateModules, PathsLieUnderTheRoot) {
  EXPECT_EQ(in_root("/", true, "/etc/x"), "/etc/x");
  EXPECT_EQ(in_root("/srv/r", false, "/etc/x"), "/srv/r/etc/x");
  EXPECT_EQ(in_root("/srv/r//", false, "/etc/x"), "/srv/r/etc/x");
  EXPECT_EQ(in_root("/", false, "/etc/x"), "/etc/x");
}

}  // namespace
