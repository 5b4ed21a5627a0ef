// t42tool's command line as a whole: exit statuses across every command,
// secrets never echoed, passphrases and keys moved out of argv, --version.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/resource.h"
#include "test_support.h"

namespace {

using t42::test::ProcessResult;
using t42::test::ScratchDir;
using t42::test::write_file;

constexpr const char *kSecret = "Zq7-secret-passphrase-x9";
// The file cipher's key in hex: a secret as well.
const std::string kHexKey = t42::test::hex(t42::test::random_bytes(32, 77));

ProcessResult tool(std::vector<std::string> args) {
  args.insert(args.begin(), T42TOOL_PATH);
  return t42::test::run_target_program(args);
}

std::string trace(const std::vector<std::string> &args, const ProcessResult &r) {
  std::string text;
  for (const auto &arg : args) text += "[" + arg + "] ";
  return text + "\nstatus " + std::to_string(r.status) + "\nstdout: " + r.out +
         "\nstderr: " + r.err;
}

// Files every command can work on: a payload, a private key protected by
// kSecret with its public key, data to sign and a file that is no package.
class CliOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(payload_, t42::test::random_bytes(2000, 3));
    write_file(key_, t42::test::private_pem(t42::test::test_key(0), kSecret));
    write_file(pub_, t42::test::public_pem(t42::test::test_key(0)));
    write_file(pass_file_, std::string(kSecret) + "\r\nthe rest is ignored\n");
    write_file(empty_pass_file_, std::string("\nnot the first line\n"));
    write_file(bad_key_file_, std::string(64, 'g') + "\n");
    write_file(not_a_package_, std::string("hello, this is no package"));
  }

  ScratchDir dir_;
  std::string payload_ = dir_.file("payload");
  std::string key_ = dir_.file("key.pem");
  std::string pub_ = dir_.file("pub.pem");
  std::string pass_file_ = dir_.file("pass");
  std::string empty_pass_file_ = dir_.file("empty-pass");
  std::string bad_key_file_ = dir_.file("bad.key");
  std::string not_a_package_ = dir_.file("not-a-package");
  std::string missing_ = dir_.file("missing");
  std::string package_ = dir_.file("package");
  std::string out_ = dir_.file("out");  // written by no case that is meant to fail
};

// Usage errors exit 2 before any file is written; failures of the work exit 1;
// the cases run in order, so later ones use what earlier ones wrote.
TEST_F(CliOptions, ExitStatusSeparatesUsageErrorsFromFailures) {
  const std::string sig = dir_.file("sig");
  const std::string cipher = dir_.file("cipher");
  const std::vector<std::string> pack = {"pack", "--payload", payload_, "--key", key_};
  const auto with = [](std::vector<std::string> args, const std::vector<std::string> &more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };

  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"bogus"}, 2},
      {{"--bogus"}, 2},
      {{"--help"}, 0},
      {{"-h"}, 0},
      {{"--version"}, 0},
      {{"-V"}, 0},

      {with(pack, {"--out", out_, "--passphrase", kSecret, "--bogus"}), 2},
      {with(pack, {"--out", out_, "--passphrase"}), 2},
      {with(pack, {"--passphrase", kSecret}), 2},
      {with(pack, {"--out", out_}), 2},
      {with(pack, {"--out", out_, "--passphrase", kSecret, "--passphrase-file", pass_file_}), 2},
      {with(pack, {"--out", out_, "--firmware", payload_, "--passphrase", kSecret}), 2},
      {with(pack, {"--out", out_, "--passphrase", ""}), 2},
      {with(pack, {"--out", out_, "--passphrase", kSecret, "--ver", "256"}), 2},
      {with(pack, {"--out", out_, "--passphrase", kSecret, "--offset", "x"}), 2},
      {with(pack, {"--out", out_, "--passphrase", kSecret, "stray"}), 2},
      {with(pack, {"--out", out_, "--passphrase", "wrong"}), 1},
      {with(pack, {"--out", out_, "--passphrase-file", missing_}), 1},
      {with(pack, {"--out", out_, "--passphrase-file", empty_pass_file_}), 1},
      {with(pack, {"--out", out_, "--firmware", missing_}), 1},
      {{"pack", "--payload", missing_, "--out", out_, "--passphrase", kSecret, "--key", key_}, 1},
      {with(pack, {"--out", package_, "--passphrase-file", pass_file_}), 0},

      {{"inspect", "--bogus"}, 2},
      {{"inspect", "--passphrase", kSecret}, 2},
      {{"inspect", package_}, 2},
      {{"inspect", package_, package_, "--passphrase", kSecret}, 2},
      {{"inspect", package_, "--passphrase-file"}, 2},
      {{"inspect", missing_, "--passphrase", kSecret}, 1},
      {{"inspect", not_a_package_, "--passphrase", kSecret}, 1},
      {{"inspect", package_, "--passphrase", "wrong"}, 1},
      {{"inspect", package_, "--passphrase-file", missing_}, 1},
      {{"inspect", package_, "--passphrase", kSecret}, 0},
      {{"inspect", package_, "--passphrase-file", pass_file_}, 0},

      {{"encrypt", "--key", kHexKey, "--in", payload_, "--out", out_, "--bogus"}, 2},
      {{"encrypt", "--in", payload_, "--out", out_}, 2},
      {{"encrypt", "--key", kHexKey, "--key-file", bad_key_file_, "--in", payload_, "--out", out_},
       2},
      {{"encrypt", "--key", kHexKey.substr(1), "--in", payload_, "--out", out_}, 2},
      {{"encrypt", "--key", kHexKey, "--out", out_}, 2},
      {{"encrypt", "--key", kHexKey, "--in", payload_, "--out", out_, "stray"}, 2},
      {{"encrypt", "--key", kHexKey, "--in", payload_, "--out"}, 2},
      {{"encrypt", "--key-file", bad_key_file_, "--in", payload_, "--out", out_}, 1},
      {{"encrypt", "--key-file", missing_, "--in", payload_, "--out", out_}, 1},
      {{"encrypt", "--key", kHexKey, "--in", missing_, "--out", out_}, 1},
      {{"encrypt", "--key", kHexKey, "--in", payload_, "--out", cipher}, 0},
      {{"decrypt", "--key", kHexKey, "--in", cipher}, 2},
      {{"decrypt", "--key", std::string(64, '0'), "--in", cipher, "--out", dir_.file("plain")}, 1},

      {{"sign", "--key", key_, "--passphrase", kSecret, "--in", payload_, "--bogus"}, 2},
      {{"sign", "--key", key_, "--passphrase", kSecret, "--in", payload_}, 2},
      {{"sign", "--key", key_, "--passphrase", kSecret, "--passphrase-file", pass_file_, "--in",
        payload_, "--out", out_},
       2},
      {{"sign", "--key", key_, "--in", payload_, "--out", out_, "stray"}, 2},
      {{"sign", "--key", key_, "--passphrase", "wrong", "--in", payload_, "--out", out_}, 1},
      {{"sign", "--key", key_, "--passphrase-file", missing_, "--in", payload_, "--out", out_}, 1},
      {{"sign", "--key", key_, "--in", payload_, "--out", out_}, 1},
      {{"sign", "--key", key_, "--passphrase-file", pass_file_, "--in", payload_, "--out", sig}, 0},

      {{"verify", "--key", pub_, "--in", payload_}, 2},
      {{"verify", "--key", pub_, "--in", payload_, "--sig", sig, "--bogus"}, 2},
      {{"verify", "--key", pub_, "--in", cipher, "--sig", sig}, 1},
      {{"verify", "--key", pub_, "--in", payload_, "--sig", sig}, 0},

      {{"base32"}, 2},
      {{"base32", "reverse"}, 2},
      {{"base32", "encode", payload_, "stray"}, 2},
      {{"base32", "encode", "--bogus"}, 2},
      {{"base32", "encode", missing_}, 1},
      {{"base32", "decode", payload_}, 1},
      {{"base32", "encode", payload_}, 0},
  };
  for (const auto &c : cases) {
    const auto r = tool(c.args);
    SCOPED_TRACE(trace(c.args, r));
    EXPECT_EQ(r.status, c.status);
    const bool top_level = c.args.empty() || c.args[0].starts_with("-") || c.args[0] == "bogus";
    if (c.status != 0) {
      if (top_level) {
        EXPECT_NE(r.err.find("usage: t42tool"), std::string::npos) << "the usage follows";
      } else {
        // After what the toolkit's functions print themselves, if anything.
        EXPECT_NE(r.err.find("t42tool " + c.args[0] + ": "), std::string::npos) << "no message";
      }
    }
    if (c.status == 2) {
      if (!top_level) {
        EXPECT_TRUE(r.err.starts_with("t42tool " + c.args[0] + ": "));
      }
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(t42::test::exists(out_)) << "a usage error writes nothing";
    }
    std::remove(out_.c_str());
  }
}

// Mistakes that put a secret where the parser does not expect it: none of
// them may show the secret, and each is a usage error.
TEST_F(CliOptions, AMistypedCommandLineNeverShowsTheSecret) {
  const struct {
    std::vector<std::string> command;  // a complete command but for its secret
    std::string option;                // the option that takes the secret
    std::string secret;
  } commands[] = {
      {{"pack", "--payload", payload_, "--out", out_, "--key", key_}, "--passphrase", kSecret},
      {{"inspect", not_a_package_}, "--passphrase", kSecret},
      {{"sign", "--key", key_, "--in", payload_, "--out", out_}, "--passphrase", kSecret},
      {{"encrypt", "--in", payload_, "--out", out_}, "--key", kHexKey},
      {{"decrypt", "--in", payload_, "--out", out_}, "--key", kHexKey},
  };
  for (const auto &c : commands) {
    const std::string &name = c.option;
    const std::string typo = name.substr(0, 3) + name.substr(4);  // one letter dropped
    const std::vector<std::vector<std::string>> mistakes = {
        {name + "=" + c.secret},
        {typo, c.secret},
        {typo + "=" + c.secret},
        {c.secret},                                     // the option forgotten
        {std::string("-") + name.substr(2), c.secret},  // one dash
        {"--", name, c.secret},                         // after the end of the options
    };
    for (const auto &mistake : mistakes) {
      auto args = c.command;
      args.insert(args.end(), mistake.begin(), mistake.end());
      const auto r = tool(args);
      SCOPED_TRACE(trace(args, r));
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ((r.out + r.err).find(c.secret), std::string::npos) << "the secret was shown";
    }
  }
  for (const std::vector<std::string> &args : {std::vector<std::string>{kSecret},
                                               {std::string("--passphrase=") + kSecret},
                                               {"--passphrase", kSecret, "pack"}}) {
    const auto r = tool(args);
    SCOPED_TRACE(trace(args, r));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ((r.out + r.err).find(kSecret), std::string::npos) << "the secret was shown";
  }
}

std::string proc_cmdline(pid_t pid) {
  return t42::test::read_text("/proc/" + std::to_string(pid) + "/cmdline");
}

// The tool reads its input from a FIFO. Once it has opened the FIFO it has
// parsed its options, and it waits there until the FIFO's writer closes it:
// its command line can then be read at leisure, with no race.
//
// A cross-built test runs the ARM program itself: on an ARM machine (the
// emulated unit) that works; under a user-mode emulator it cannot start, or
// /proc/PID/cmdline shows the emulator's own copy of the arguments, which the
// program cannot reach. The check is skipped then.
TEST_F(CliOptions, SecretsLeaveTheProcessCommandLine) {
  constexpr bool kCrossBuilt = T42_TEST_CROSS_BUILT != 0;
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const struct {
    std::vector<std::string> args;
    std::string secret;
  } cases[] = {
      {{"pack", "--payload", fifo, "--out", out_, "--passphrase", kSecret, "--key", key_}, kSecret},
      {{"inspect", fifo, "--passphrase", kSecret}, kSecret},
      {{"sign", "--passphrase", kSecret, "--key", key_, "--in", fifo, "--out", out_}, kSecret},
      {{"encrypt", "--key", kHexKey, "--in", fifo, "--out", out_}, kHexKey},
      {{"decrypt", "--in", fifo, "--key", kHexKey, "--out", out_}, kHexKey},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), T42TOOL_PATH);
    SCOPED_TRACE(argv[1]);
    std::string expected;  // the command line with the secret's bytes set to zero
    std::vector<char *> raw;
    for (auto &arg : argv) {
      expected += (arg == c.secret ? std::string(arg.size(), '\0') : arg) + '\0';
      raw.push_back(arg.data());
    }
    raw.push_back(nullptr);

    posix_spawn_file_actions_t quiet;  // the command's messages are not the point here
    ASSERT_EQ(::posix_spawn_file_actions_init(&quiet), 0);
    ::posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&quiet, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, raw[0], &quiet, nullptr, raw.data(), environ);
    ::posix_spawn_file_actions_destroy(&quiet);
    if (kCrossBuilt && spawned != 0) GTEST_SKIP() << "the ARM program does not run here";
    ASSERT_EQ(spawned, 0);

    // Opening a FIFO without a reader fails with ENXIO: wait for the reader,
    // or for the child to end without ever opening it.
    t42::UniqueFd writer;
    int status = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!writer && !ended && std::chrono::steady_clock::now() < deadline) {
      writer.reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (!writer) {
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (writer) {
      const std::string cmdline = proc_cmdline(pid);
      writer.reset();  // end of input: the command finishes
      if (kCrossBuilt && !cmdline.starts_with(argv[0] + '\0')) {
        ::waitpid(pid, &status, 0);
        GTEST_SKIP() << "the ARM program runs under an emulator here";
      }
      EXPECT_EQ(cmdline, expected);
    } else if (kCrossBuilt && ended && WIFEXITED(status) && WEXITSTATUS(status) == 127) {
      GTEST_SKIP() << "the ARM program does not run here";  // posix_spawn's exec failed
    } else {
      ADD_FAILURE() << "the command never opened its input";
      if (!ended) ::kill(pid, SIGKILL);
    }
    if (!ended) ::waitpid(pid, &status, 0);
  }
}

// The command line of a run of the tool as it stands when the tool exits,
// read while the kernel holds the process at its exit for this tracer; empty
// when that cannot be done.
std::string cmdline_at_exit(std::vector<std::string> args) {
  args.insert(args.begin(), T42TOOL_PATH);
  std::vector<char *> raw;
  raw.reserve(args.size() + 1);
  for (auto &arg : args) raw.push_back(arg.data());
  raw.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execv(raw[0], raw.data());  // stops with SIGTRAP once the program is loaded
    ::_exit(127);
  }
  std::string cmdline;
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return cmdline;
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
  int signal = 0;
  for (;;) {
    ::ptrace(PTRACE_CONT, pid, nullptr, signal);
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) break;
    signal = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      cmdline = proc_cmdline(pid);
    } else if (WSTOPSIG(status) != SIGTRAP) {
      signal = WSTOPSIG(status);  // the program's own signal goes on to it
    }
  }
  return cmdline;
}

// A secret in an argument that is refused goes from argv as well. (As the
// check above, it needs the ARM program of a cross build to run natively.)
TEST(CliSecrets, ARefusedNameValueArgumentLosesItsValue) {
  const std::string value = std::string("=") + kSecret;
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"pack", "--passphrase" + value},
        {"inspect", "x", "--pasphrase" + value},
        {"--passphrase" + value, "sign"}}) {
    const std::string cmdline = cmdline_at_exit(args);
    SCOPED_TRACE(testing::PrintToString(args));
    if (T42_TEST_CROSS_BUILT != 0 && cmdline.empty()) {
      GTEST_SKIP() << "the ARM program cannot be traced here (a user-mode emulator)";
    }
    ASSERT_FALSE(cmdline.empty()) << "the exit could not be watched";
    EXPECT_EQ(cmdline.find(kSecret), std::string::npos);
    EXPECT_NE(cmdline.find("=" + std::string(std::strlen(kSecret), '\0')), std::string::npos)
        << "the name and '=' stay";
  }
}

TEST(CliVersion, PrintsTheProjectVersion) {
  for (const std::string option : {"--version", "-V"}) {
    const auto r = tool({option});
    SCOPED_TRACE(option);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "t42tool " T42_PROJECT_VERSION "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_NE(tool({"--help"}).out.find("t42tool --version | -V"), std::string::npos);
}

// The completion's list of options is left out of the usage.
TEST(CliListOptions, IsHiddenFromTheUsage) {
  const auto r = tool({"--list-options"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("t42tool --help --version\npack --payload=file ")) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tool({"--help"}).out.find("--list-options"), std::string::npos);
}

}  // namespace
