// update.conf, the health checks, commit --if-healthy and the reboot. The
// reboot is always a fake or a script of the test's: no test restarts the
// machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "config.h"
#include "reboot.h"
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

void make_folder(const std::string &path, mode_t mode = 0755) {
  ASSERT_TRUE(::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void write_program(const std::string &path, const std::string &body, mode_t mode = 0755) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(T42UpdateConfig, ReadsItsKeysAndReportsEveryOtherLine) {
  const UpdateConfig defaults = default_update_config();
  ScratchDir dir;
  const std::string path = dir.file("update.conf");
  const std::string elsewhere = dir.file("elsewhere.conf");
  // A file of exactly the limit, its last line a setting.
  const std::string last_line = "boot-attempts=9\n";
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
  bool ok = true;
  const auto out = capture([&] { ok = run_reboot_program(dir.file("missing"), quiet_log); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(contains(out.err, "reboot failed: " + dir.file("missing") +
                                    ": cannot run it: No such file or directory"))
      << out.err;
}

}  // namespace
