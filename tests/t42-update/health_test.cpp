// update.conf, the health checks, commit --if-healthy and the reboot. The
// reboot is always a fake or a script of the test's: no test restarts the
// machine.
#include "health.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <t42/install.h>
#include "config.h"
#include "exit_status.h"
#include "operations.h"
#include "reboot.h"
#include "tar_writer.h"
#include "test_support.h"

namespace {

using namespace t42::update;
using t42::test::capture;
using t42::test::exists;
using t42::test::read_text;
using t42::test::ScratchDir;
using t42::test::write_file;

const Log quiet_log(false);

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// An existing folder is accepted and gets the mode as well. The chmod is needed because mkdir
// takes the umask off the mode: with a umask of 022, 0775 would come out as 0755 and a
// group-writable folder could not be set up. One level is made, so the parent must exist.
void make_folder(const std::string &path, mode_t mode = 0755) {
  ASSERT_TRUE(::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void write_program(const std::string &path, const std::string &body, mode_t mode = 0755) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A root with etc/t42/health.d, as a release lays it out.
struct HealthRoot {
  ScratchDir dir;
  // Members are initialised in the order they are declared: dir makes the folder, root takes its
  // path, folder and target are built from root. Moving one of them up would read a member that
  // does not exist yet.
  std::string root = dir.path();
  std::string folder = root + "/etc/t42/health.d";
  Target target{root, false, quiet_log};

  HealthRoot() {
    make_folder(root + "/etc");
    make_folder(root + "/etc/t42");
    make_folder(folder);
  }
  [[nodiscard]] std::string check(const std::string &name) const { return folder + "/" + name; }
};

// The cases compare both settings and what was said on standard error. A bad line leaves the other
// lines in force, while a file refused as a whole leaves both defaults.
TEST(T42UpdateConfig, ReadsItsKeysAndReportsEveryOtherLine) {
  const UpdateConfig defaults = default_update_config();
  ScratchDir dir;
  const std::string path = dir.file("update.conf");
  const std::string elsewhere = dir.file("elsewhere.conf");
  // A file of exactly the limit, its last line a setting.
  const std::string last_line = "boot-attempts=9\n";
  // The last line is 16 bytes, so 65536 - 16 - 1 = 65519 number signs, a newline and the setting
  // make 65536. With the setting at the very end, 9 comes out if the whole file was read; one more
  // "#" in front makes 65537, and the defaults are expected.
  const std::string at_limit =
      std::string((64 << 10) - last_line.size() - 1, '#') + "\n" + last_line;
  struct Case {
    const char *name;
    std::function<void()> make;
    int boot_attempts;
    int health_timeout;
    std::vector<std::string> lines;  // in order; none at all when empty
  };
  const Case cases[] = {
      {"missing", [] {}, defaults.boot_attempts, defaults.health_timeout, {}},
      {"values, blanks and comments",
       [&] {
         // Blanks around key and value, a leading tab and a carriage return before the newline are
         // dropped, giving 5 and 1. The indented comment holds an equals sign, so it would be
         // reported as an unknown key if its leading blanks were not skipped first.
         write_file(path, "# the unit's\n\n  boot-attempts = 5 \n\thealth-timeout=1\r\n   # x=y\n");
       },
       5,
       1,
       {}},
      {"the later line counts",
       [&] { write_file(path, "boot-attempts=2\nboot-attempts=4"); },
       4,
       defaults.health_timeout,
       {}},
      {"bad values keep what was there",
       [&] {
         // One good line, then five bad ones: letters, 0 below the range, 101, -1 and an empty
         // value. The timeout stays at the 7 read before, not at the default, while boot-attempts
         // had no good line and keeps its default.
         write_file(path,
                    "health-timeout=7\nhealth-timeout=abc\nhealth-timeout=0\nboot-attempts=101\n"
                    "boot-attempts=-1\nhealth-timeout=\n");
       },
       defaults.boot_attempts,
       7,
       {path + ":2: health-timeout must be a whole number of seconds from 1 to 3600; 7 kept",
        path + ":3: health-timeout must", path + ":4: boot-attempts must",
        path + ":5: boot-attempts must", path + ":6: health-timeout must"}},
      {"unknown keys and lines without =",
       [&] { write_file(path, "reboot=now\nboot-attempts=2\njust words\n"); },
       2,
       defaults.health_timeout,
       {path + ":1: unknown key reboot, ignored", path + ":3: not a key=value line, ignored"}},
      {"a symbolic link is not followed",
       [&] {
         write_file(elsewhere, "boot-attempts=7\n");
         ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
       },
       defaults.boot_attempts,
       defaults.health_timeout,
       {path + " is a symbolic link, not followed; the defaults are used"}},
      {"a folder",
       [&] { make_folder(path); },
       defaults.boot_attempts,
       defaults.health_timeout,
       {path + " is not a regular file"}},
      {"64 KiB is read", [&] { write_file(path, at_limit); }, 9, defaults.health_timeout, {}},
      {"one byte more is not",
       [&] { write_file(path, "#" + at_limit); },
       defaults.boot_attempts,
       defaults.health_timeout,
       {path + " is larger than 64 KiB; the defaults are used"}},
  };
  // The cases share one path, so what the last one left goes first: unlink takes a file or a link,
  // rmdir the folder. Their results are not looked at, since at least one of the two fails each
  // time.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    ::rmdir(path.c_str());
    c.make();
    UpdateConfig got{};
    const auto out = capture([&] { got = read_update_config(path, quiet_log); });
    EXPECT_EQ(got.boot_attempts, c.boot_attempts);
    EXPECT_EQ(got.health_timeout, c.health_timeout);
    EXPECT_EQ(out.out, "");
    if (c.lines.empty()) {
      EXPECT_EQ(out.err, "");
    }
    // Each search starts where the line before was found, so lines in the wrong order fail. Extra
    // lines in between would pass here; the count of newlines below rules them out.
    std::size_t from = 0;
    for (const std::string &line : c.lines) {
      const std::size_t at = out.err.find("t42-update: " + line, from);
      EXPECT_NE(at, std::string::npos) << line << "\nin:\n" << out.err;
      if (at != std::string::npos) from = at;
    }
    if (!c.lines.empty()) {
      EXPECT_EQ(static_cast<std::size_t>(std::count(out.err.begin(), out.err.end(), '\n')),
                c.lines.size())
          << out.err;
    }
  }
}

// Every kind of check in one folder: run in byte order with a fixed
// environment, standard input /dev/null and output on standard error; the
// time limit from update.conf; a hanging check's whole group killed.
TEST(T42UpdateHealth, RunsEachCheckAndSaysWhichFailed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the owners";
  HealthRoot r;
  const std::string record = r.dir.file("record");
  const std::string group_file = r.dir.file("group");
  const std::string child_file = r.dir.file("child");
  // run_check is given no time limit, so the 1 s in the message about 40-hangs has to come from
  // this file under the root.
  write_file(r.root + "/etc/t42/update.conf", "health-timeout=1\n");
  const std::string note = "echo \"$(basename \"$0\")\" >>" + record + "; ";
  // Records PATH, T42_LEAK, the working folder and what standard input is open on.
  // ${T42_LEAK-unset} gives "unset" when the variable is missing but an empty string when it is
  // set and empty, so merely blanking it would be noticed.
  write_program(r.check("10-env"),
                note +
                    "echo \"env ${PATH}|${T42_LEAK-unset}|$(pwd)|$(readlink /proc/$$/fd/0)\" >>" +
                    record + "; echo said on standard output");
  write_program(r.check("20-fails"), note + "exit 3");
  write_program(r.check("30-killed"), note + "kill -TERM $$");
  const std::string survived = r.dir.file("survived");
  // The shell notes its pid, starts a background subshell, notes that one's pid and waits past the
  // limit of 1 s. The subshell outlives a kill aimed at the shell alone; if the run then waited
  // for it, it would have the time to write the survived file.
  write_program(r.check("40-hangs"), note + "echo $$ >" + group_file + "; (sleep 5; echo >" +
                                         survived + ") & echo $! >" + child_file + "; wait");
  // Refused checks are not run but count as failures: this one and 60-not-roots stand in the
  // closing line. Those left out, such as 70-not-executable, do not.
  write_program(r.check("50-group-writable"), note, 0775);
  write_program(r.check("60-not-roots"), note);
  ASSERT_EQ(::chown(r.check("60-not-roots").c_str(), 65534, 0), 0);
  write_program(r.check("70-not-executable"), note, 0644);
  write_program(r.check(".hidden"), note);
  make_folder(r.check("80-folder"));
  // In byte order "A" (0x41) comes after the digits and before "a" (0x61), so this check runs
  // after 40-hangs and before a-passes.
  write_program(r.check("A-before-lowercase"), note);
  write_program(r.check("a-passes"), note);
  ASSERT_EQ(::setenv("T42_LEAK", "leaked", 1), 0);

  int status = -1;
  const auto out = capture([&] { status = run_check(r.target); });
  ::unsetenv("T42_LEAK");
  EXPECT_EQ(status, kUnhealthy);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(read_text(record),
            "10-env\nenv /usr/sbin:/usr/bin:/sbin:/bin|unset|/|/dev/null\n20-fails\n30-killed\n"
            "40-hangs\nA-before-lowercase\na-passes\n");
  const std::vector<std::string> lines = {
      "health check 10-env passed",
      "health check 20-fails failed: exit status 3",
      "health check 30-killed failed: killed by signal 15",
      "health check 40-hangs failed: timed out after 1 s",
      "health check 50-group-writable refused: group or others may write it",
      "health check 60-not-roots refused: not root's",
      "health check 70-not-executable left out: not executable",
      "health check 80-folder left out: not a regular file",
      "health check A-before-lowercase passed",
      "health check a-passes passed",
      "health checks failed: 20-fails 30-killed 40-hangs 50-group-writable 60-not-roots",
  };
  std::size_t from = 0;
  for (const std::string &line : lines) {
    const std::size_t at = out.err.find("t42-update: " + line + "\n", from);
    EXPECT_NE(at, std::string::npos) << line << "\nin:\n" << out.err;
    if (at != std::string::npos) from = at;
  }
  EXPECT_TRUE(contains(out.err, "health check .hidden left out: its name starts with \".\""));
  EXPECT_TRUE(contains(out.err, "said on standard output")) << out.err;

  // Nothing of the hanging check's group is left: not the check, not what
  // it started (killed, or it would have written), not even as a zombie,
  // where this process could adopt the orphans: qemu-arm gives no
  // subreaper, and the unit's run of this test checks that.
  EXPECT_FALSE(exists(survived)) << "what the hanging check started was waited for, not killed";
  int adopts = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &adopts) == 0) {
    const pid_t group = std::atoi(read_text(group_file).c_str());
    const pid_t child = std::atoi(read_text(child_file).c_str());
    // An empty file reads as 0, and kill with 0 asks about this process's own group, which does
    // exist. Ruling 0 out first keeps the answers below about the check.
    ASSERT_GT(group, 0);
    ASSERT_GT(child, 0);
    // Signal 0 sends nothing and asks whether the group still has a member. A zombie not yet
    // reaped counts as one, so ESRCH means that the processes were also waited for.
    EXPECT_EQ(::kill(-group, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(::kill(child, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

// What decides before any check runs: the folder, and whether there are
// checks at all.
TEST(T42UpdateHealth, TrustsOnlyFoldersOfRootsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the owners";
  struct Case {
    const char *name;
    void (*make)(const HealthRoot &r);
    int status;
    std::string line;  // after "t42-update: " and the root
  };
  // Having nothing to run is a success: an empty folder, one whose checks are left out and no
  // folder at all give kDone. A folder of the wrong kind, mode or owner gives kUnhealthy, even
  // where a passing check lies in it or behind the link.
  const Case cases[] = {
      {"one check passes", [](const HealthRoot &r) { write_program(r.check("ok"), "exit 0"); },
       kDone, "health checks passed: 1"},
      {"an empty folder", [](const HealthRoot &) {}, kDone, "no health checks in "},
      {"only checks left out",
       [](const HealthRoot &r) { write_program(r.check("off"), "exit 1", 0644); }, kDone,
       "no health checks in "},
      {"no folder", [](const HealthRoot &r) { ASSERT_EQ(::rmdir(r.folder.c_str()), 0); }, kDone,
       "no health checks in "},
      {"the folder is a symbolic link",
       [](const HealthRoot &r) {
         // The name must be free before the link can take it. ../../elsewhere is resolved from
         // etc/t42 and so leads to the root's own elsewhere, which exists and holds a passing
         // check: the link itself is what gets refused.
         ASSERT_EQ(::rmdir(r.folder.c_str()), 0);
         make_folder(r.root + "/elsewhere");
         write_program(r.root + "/elsewhere/ok", "exit 0");
         ASSERT_EQ(::symlink("../../elsewhere", r.folder.c_str()), 0);
       },
       kUnhealthy, "health checks refused: "},
      {"the folder is group-writable",
       [](const HealthRoot &r) {
         write_program(r.check("ok"), "exit 0");
         ASSERT_EQ(::chmod(r.folder.c_str(), 0775), 0);
       },
       kUnhealthy, "may be written by group or others"},
      {"etc/t42 is not root's",
       [](const HealthRoot &r) {
         // The owner of etc/t42 could put another health.d in its place, so it is not enough that
         // health.d and the check are root's; the folder above is looked at too.
         write_program(r.check("ok"), "exit 0");
         ASSERT_EQ(::chown((r.root + "/etc/t42").c_str(), 65534, 0), 0);
       },
       kUnhealthy, "/etc/t42 is not root's"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const HealthRoot r;
    c.make(r);
    int status = -1;
    const auto out = capture([&] { status = run_health_checks(r.target, 5); });
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(contains(out.err, c.line)) << out.err;
    if (c.status != kDone) {
      EXPECT_FALSE(contains(out.err, "passed")) << out.err;
    }
  }
}

// The fake reboot notes what the root held when it was called.
int reboots = 0;
// fake_reboot is a plain function and captures nothing, so the root goes in through root_of_reboot
// and what it saw comes out through the other two. The test sets all three before each case.
std::string state_at_reboot;
std::string root_of_reboot;
// Joins the install state's name and the content of opt/app, such as "idle old", at the moment of
// the call. That shows whether the rollback was finished by then, which a look afterwards could
// not.
bool fake_reboot(const std::string &, const Log &) {
  ++reboots;
  char message[256];
  const int state = t42_install_state(root_of_reboot.c_str(), message, sizeof message);
  state_at_reboot = t42_install_state_name(state) != nullptr ? t42_install_state_name(state) : "?";
  state_at_reboot += " " + read_text(root_of_reboot + "/opt/app");
  return true;
}

// An uncommitted release is committed when its checks pass and rolled back
// when one fails, then (--reboot) rebooted; an idle root is left alone.
TEST(T42UpdateHealth, CommitsAHealthyReleaseAndRollsBackTheRest) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the owners";
  struct Case {
    const char *name;
    bool install;    // an uncommitted release to decide on, else idle
    int check_exit;  // what the one check exits with
    bool reboot;     // --reboot
    int status;
    const char *app;  // opt/app afterwards
    const char *line;
    int reboots;
  };
  // The healthy case asks for a reboot and gets none, as it follows a rollback alone. In the idle
  // case the check would fail if it were run, so kDone goes with no check having been asked.
  const Case cases[] = {
      {"healthy", true, 0, true, kDone, "new", "release committed", 0},
      {"unhealthy", true, 1, false, kUnhealthy, "old",
       "release rolled back, the previous release is back", 0},
      {"unhealthy, --reboot", true, 1, true, kUnhealthy, "old",
       "release rolled back, the previous release is back", 1},
      {"idle", false, 1, true, kDone, "old", "nothing to commit: idle", 0},
  };
  const Reboot reboot{"/nonexistent/reboot", fake_reboot};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const HealthRoot r;
    make_folder(r.root + "/opt");
    write_file(r.root + "/opt/app", "old");
    const std::string ran = r.dir.file("ran");
    // The mark is written before the exit, so a failing check leaves it too.
    write_program(r.check("check"), "echo >" + ran + "; exit " + std::to_string(c.check_exit));
    if (c.install) {
      const std::string archive =
          t42::test::TarWriter(r.dir.file("release.tar")).file("opt/app", "new").write();
      capture([&] { ASSERT_EQ(run_install(r.target, archive, false), kDone); });
    }
    reboots = 0;
    state_at_reboot.clear();
    root_of_reboot = r.root;
    int status = -1;
    const auto out =
        capture([&] { status = run_commit_if_healthy(r.target, c.reboot ? &reboot : nullptr); });
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(contains(out.err, c.line)) << out.err;
    EXPECT_EQ(read_text(r.root + "/opt/app"), c.app);
    char message[256];
    EXPECT_EQ(t42_install_state(r.root.c_str(), message, sizeof message), T42_INSTALL_IDLE);
    EXPECT_EQ(exists(ran), c.install) << "whether the check ran";
    EXPECT_EQ(reboots, c.reboots);
    // The reboot comes once the previous release is back.
    if (c.reboots > 0) {
      EXPECT_EQ(state_at_reboot, "idle old");
    }
  }
}

// The real reboot's runner, on a script of the test's: it syncs and runs the
// program, and says how a failing one ended; a tree that is not the
// system's root is never rebooted.
TEST(T42UpdateReboot, RunsTheProgramForTheSystemRootOnly) {
  ScratchDir dir;
  const std::string program = dir.file("reboot");
  const std::string ran = dir.file("ran");
  struct Case {
    const char *name;
    bool system_root;
    int exit;
    bool ok;
    const char *line;
  };
  const Case cases[] = {
      {"the system's root", true, 0, true, "rebooting the unit"},
      {"a failing reboot program", true, 2, false, ": exit status 2"},
      {"another tree", false, 0, false,
       "not rebooting: the tree updated is not the system's own root"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(ran.c_str());
    write_program(program, "echo \"$PATH $#\" >" + ran + "; exit " + std::to_string(c.exit));
    // The program is the same script path in each case, so for another tree it is the choice made
    // by reboot_for that keeps it from running.
    const Reboot reboot = reboot_for(c.system_root, program);
    bool ok = !c.ok;
    const auto out = capture([&] { ok = reboot.run(reboot.program, quiet_log); });
    EXPECT_EQ(ok, c.ok);
    EXPECT_TRUE(contains(out.err, c.line)) << out.err;
    if (c.system_root) {
      EXPECT_EQ(read_text(ran), "/usr/sbin:/usr/bin:/sbin:/bin 0\n");
    } else {
      EXPECT_FALSE(exists(ran));
    }
  }
  // A program that cannot be started is told apart from one that ran and failed: the message gives
  // the system's error, not an exit status.
  bool ok = true;
  const auto out = capture([&] { ok = run_reboot_program(dir.file("missing"), quiet_log); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(contains(out.err, "reboot failed: " + dir.file("missing") +
                                    ": cannot run it: No such file or directory"))
      << out.err;
}

}  // namespace
