// updater_t42vane as a whole process. The program under test has its three
// paths fixed in the shared scratch folder of the build tree.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "package/package_writer.h"
#include "package_samples.h"
#include "scratch_updater.h"
#include "support/secret_string.h"
#include "test_support.h"

namespace {

namespace pkg = t42::package;
using t42::test::Bytes;

constexpr std::size_t kMiB = std::size_t{1024} * 1024;

std::set<std::string> scratch_entries() {
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(SCRATCH_DIR)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Writes all of data to fd; false when the reader went away.
bool write_all(int fd, const unsigned char *data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Reads fd until text holds needle, waiting at most 60 s for each piece.
bool read_until(int fd, const std::string &needle, std::string &text) {
  while (text.find(needle) == std::string::npos) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 60000) != 1) return false;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

class UpdaterProgram : public ::testing::Test {
 protected:
  void SetUp() override { lock_.emplace(); }

  // The firmware image and the passphrase the unit derives from it.
  static std::string install_firmware(unsigned seed) {
    t42::test::write_file(SCRATCH_FIRMWARE, t42::test::random_bytes(300000, seed));
    t42::SecretString passphrase;
    pkg::firmware_passphrase(SCRATCH_FIRMWARE, passphrase);
    return passphrase.str();
  }

  static Bytes install_package(const Bytes &package) {
    t42::test::write_file(SCRATCH_PACKAGE, package);
    return package;
  }

  static t42::test::ProcessResult run_updater() {
    return t42::test::run_target_program({SCRATCH_UPDATER});
  }

  std::optional<t42::test::ScratchUpdaterLock> lock_;
};

TEST_F(UpdaterProgram, UnpacksThePackageAndDeletesIt) {
  const std::string passphrase = install_firmware(1);
  const Bytes payload = t42::test::random_bytes(200003, 2);
  const Bytes package = install_package(t42::test::make_package(payload, passphrase));

  const auto result = run_updater();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, t42::test::success_lines(package, payload.size()));
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(t42::test::read_file(SCRATCH_PAYLOAD) == payload) << "payload differs";
  EXPECT_FALSE(t42::test::exists(SCRATCH_PACKAGE));
}

// The program reads no configuration: an OpenSSL configuration named in the
// environment that would leave no cipher to fetch (only FIPS implementations
// wanted, and there are none) changes nothing.
TEST_F(UpdaterProgram, ReadsNoOpenSslConfiguration) {
  const std::string passphrase = install_firmware(1);
  const Bytes payload = t42::test::random_bytes(5000, 11);
  const Bytes package = install_package(t42::test::make_package(payload, passphrase));
  const t42::test::ScratchDir dir;
  t42::test::write_file(dir.file("openssl.cnf"),
                        std::string("openssl_conf = openssl_init\n"
                                    "[openssl_init]\nalg_section = evp_properties\n"
                                    "[evp_properties]\ndefault_properties = fips=yes\n"));
  std::vector<std::string> argv = {"/usr/bin/env", "OPENSSL_CONF=" + dir.file("openssl.cnf")};
  for (auto &arg : t42::test::target_program_argv({SCRATCH_UPDATER})) argv.push_back(arg);

  const auto result = t42::test::run_process(argv);
  EXPECT_EQ(result.out, t42::test::success_lines(package, payload.size()));
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(t42::test::read_file(SCRATCH_PAYLOAD) == payload) << "payload differs";
}

TEST_F(UpdaterProgram, WithoutAPackageReportsItAndWritesNothing) {
  install_firmware(1);
  const auto result = run_updater();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Error opening input file\n");
  EXPECT_FALSE(t42::test::exists(SCRATCH_PAYLOAD));
}

TEST_F(UpdaterProgram, DeletesAFailingPackageAllTheSame) {
  const std::string passphrase = install_firmware(1);
  const Bytes good = t42::test::make_package(t42::test::random_bytes(5000, 3), passphrase);
  const t42::test::PackageLayout layout(good);

  struct Case {
    const char *name;
    Bytes package;
    std::string out;
    bool payload_left;  // empty, as an early failure leaves it
  };
  const Bytes other_firmware =
      t42::test::make_package(t42::test::random_bytes(5000, 3), "ffffffffffffffffffffffffffffffff");
  const Bytes truncated = t42::test::slice(good, 0, good.size() - 1);
  const Case cases[] = {
      {"packed for another firmware", other_firmware,
       t42::test::header_lines(other_firmware) +
           "Error cargando clave\nError loading private key\n",
       true},
      {"payload cut short", truncated, t42::test::opening_lines(truncated) + "Error in OpenFinal\n",
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    install_package(c.package);
    std::filesystem::remove(SCRATCH_PAYLOAD);

    const auto result = run_updater();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_FALSE(t42::test::exists(SCRATCH_PACKAGE));
    EXPECT_EQ(t42::test::exists(SCRATCH_PAYLOAD), c.payload_left);
    if (c.payload_left) {
      EXPECT_EQ(t42::test::read_text(SCRATCH_PAYLOAD), "");
    }
  }
}

TEST_F(UpdaterProgram, WithoutItsFirmwareImageTheKeyStaysShut) {
  const Bytes package = install_package(
      t42::test::make_package(t42::test::random_bytes(100, 4), "0123456789abcdef0123456789abcdef"));

  const auto result = run_updater();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            t42::test::header_lines(package) + "Error cargando clave\nError loading private key\n");
  EXPECT_NE(result.err.find("firmware.img"), std::string::npos) << "md5sum's complaint";
  EXPECT_FALSE(t42::test::exists(SCRATCH_PACKAGE));
  EXPECT_EQ(t42::test::read_text(SCRATCH_PAYLOAD), "");
}

// The package path lies in the world-writable /tmp too. A symbolic link
// there is refused, even to a good package (as root the program would read
// any file it leads to); a FIFO that nobody writes to does not hold the
// open, and reads as an empty package.
TEST_F(UpdaterProgram, NeitherFollowsALinkNorWaitsForAFifoAtThePackagePath) {
  const std::string passphrase = install_firmware(1);
  const std::string elsewhere = std::string(SCRATCH_DIR) + "/elsewhere.dat";
  const Bytes package = t42::test::make_package(t42::test::random_bytes(1000, 9), passphrase);
  t42::test::write_file(elsewhere, package);

  struct Case {
    const char *name;
    std::function<int()> plant;
    std::string out;
    bool payload_left;  // empty
  };
  const Case cases[] = {
      {"a symbolic link to a package",
       [&] { return ::symlink(elsewhere.c_str(), SCRATCH_PACKAGE); }, "Error opening input file\n",
       false},
      {"a FIFO without a writer", [] { return ::mkfifo(SCRATCH_PACKAGE, 0600); },
       "Error in magic\n", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(SCRATCH_PAYLOAD);
    ASSERT_EQ(c.plant(), 0) << std::strerror(errno);
    std::vector<std::string> argv = {"/usr/bin/timeout", "-s", "KILL", "20"};
    for (auto &arg : t42::test::target_program_argv({SCRATCH_UPDATER})) argv.push_back(arg);

    const auto result = t42::test::run_process(argv);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(SCRATCH_PACKAGE)))
        << "the planted entry is deleted";
    EXPECT_EQ(t42::test::exists(SCRATCH_PAYLOAD), c.payload_left);
    if (c.payload_left) {
      EXPECT_EQ(t42::test::read_text(SCRATCH_PAYLOAD), "");
    }
  }
  EXPECT_TRUE(t42::test::read_file(elsewhere) == package) << "the link's target is untouched";
}

// On the unit /tmp is RAM: the package and the payload share a tmpfs. With
// room for the package and a few MiB more, the program unpacks it, because
// it gives back the package's pages as it reads them; a program that keeps
// the package whole runs out of room and fails cleanly.
TEST_F(UpdaterProgram, UnpacksInATmpfsWithRoomForThePackageAndAFewMebibytes) {
  const std::string passphrase = install_firmware(1);
  const Bytes firmware = t42::test::read_file(SCRATCH_FIRMWARE);
  const Bytes payload = t42::test::random_bytes(16 * kMiB + 5, 6);
  const Bytes package = t42::test::make_package(payload, passphrase);
  const std::size_t room = package.size() + firmware.size() + 4 * kMiB;

  struct Case {
    const char *program;
    bool unpacks;
  };
  for (const Case c : {Case{SCRATCH_UPDATER, true}, Case{SCRATCH_UPDATER_KEEPING_PACKAGE, false}}) {
    SCOPED_TRACE(c.program);
    const auto result = t42::test::in_private_mount_namespace([&](t42::test::ChildReport &report) {
      const std::string size = "size=" + std::to_string(room);
      if (::mount("tmpfs", SCRATCH_DIR, "tmpfs", 0, size.c_str()) != 0) {
        report.skip("no tmpfs mount here");
        return;
      }
      t42::test::write_file(SCRATCH_FIRMWARE, firmware);
      t42::test::write_file(SCRATCH_PACKAGE, package);
      const auto run = t42::test::run_target_program({c.program});
      report.expect_eq(run.status, 0, "exit status");
      report.check(!t42::test::exists(SCRATCH_PACKAGE), "the package is deleted");
      if (c.unpacks) {
        report.check(run.out == t42::test::success_lines(package, payload.size()),
                     "narration: " + run.out);
        report.check(run.err.empty(), "standard error: " + run.err);
        report.check(t42::test::read_file(SCRATCH_PAYLOAD) == payload, "the payload is whole");
      } else {
        report.check(run.out == t42::test::opening_lines(package), "narration: " + run.out);
        report.check(run.err == "write error: No space left on device\n",
                     "standard error: " + run.err);
        report.check(!t42::test::exists(SCRATCH_PAYLOAD), "no payload is left");
      }
      report.check(scratch_entries() == std::set<std::string>{"firmware.img"} ||
                       scratch_entries() == std::set<std::string>{"firmware.img", "updater.tar"},
                   "nothing else is left in the folder");
    });
    if (result.skipped) GTEST_SKIP() << result.text;
    EXPECT_EQ(result.text, "");
  }
}

// Giving back the package's pages would zero them under every other name of
// the file as well: a package with a second name is only read.
TEST_F(UpdaterProgram, ReclaimsNoPackageThatHasAnotherName) {
  const std::string passphrase = install_firmware(1);
  const Bytes firmware = t42::test::read_file(SCRATCH_FIRMWARE);
  const Bytes payload = t42::test::random_bytes(3 * kMiB + 11, 10);
  const Bytes package = t42::test::make_package(payload, passphrase);

  const auto result = t42::test::in_private_mount_namespace([&](t42::test::ChildReport &report) {
    // tmpfs, so that the pages would really be given back.
    if (::mount("tmpfs", SCRATCH_DIR, "tmpfs", 0, "size=64m") != 0) {
      report.skip("no tmpfs mount here");
      return;
    }
    t42::test::write_file(SCRATCH_FIRMWARE, firmware);
    const std::string original = std::string(SCRATCH_DIR) + "/original.dat";
    t42::test::write_file(original, package);
    report.expect_ok(::link(original.c_str(), SCRATCH_PACKAGE), "link");
    const auto run = t42::test::run_target_program({SCRATCH_UPDATER});
    report.check(run.out == t42::test::success_lines(package, payload.size()),
                 "narration: " + run.out);
    report.check(t42::test::read_file(SCRATCH_PAYLOAD) == payload, "the payload is whole");
    report.check(!t42::test::exists(SCRATCH_PACKAGE), "the package's name is deleted");
    report.check(t42::test::read_file(original) == package, "the other name keeps every byte");
  });
  if (result.skipped) GTEST_SKIP() << result.text;
  EXPECT_EQ(result.text, "");
}

// A run killed in the middle of the stream (the OOM killer, a watchdog)
// leaves the payload path empty and nothing else in the folder. The package
// comes through a FIFO, so the program is stopped exactly where the test
// wants it: once it has narrated the envelope and taken two full pieces of
// the payload, it waits in a read for the rest. That the narration can be
// read before the program ends also shows it is written line by line.
TEST_F(UpdaterProgram, AKillMidStreamLeavesAnEmptyPayloadAndNothingElse) {
  const std::string passphrase = install_firmware(1);
  const Bytes payload = t42::test::random_bytes(8 * kMiB, 7);
  const Bytes package = t42::test::make_package(payload, passphrase);
  const t42::test::PackageLayout layout(package);
  ASSERT_EQ(::mkfifo(SCRATCH_PACKAGE, 0600), 0);
  // Opened for reading and writing, which never waits: the FIFO has its
  // writer before the program opens it (its open does not wait for one).
  const t42::UniqueFd fifo(::open(SCRATCH_PACKAGE, O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fifo.valid());

  int narration[2];
  ASSERT_EQ(::pipe2(narration, O_CLOEXEC), 0);
  const std::vector<std::string> argv = t42::test::target_program_argv({SCRATCH_UPDATER});
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(narration[1], STDOUT_FILENO);
    std::vector<char *> args;
    for (const auto &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(narration[1]);
  const t42::UniqueFd from_program(narration[0]);

  {
    // The pipe holds at most 64 KiB: once this returns, the program has read
    // more than two pieces of 1 MiB and written what they decrypted to.
    const std::size_t fed = layout.payload_at + 3 * kMiB;
    ASSERT_TRUE(write_all(fifo.get(), package.data(), fed));
    std::string text;
    ASSERT_TRUE(read_until(from_program.get(), "\nkey: ", text)) << text;
    ASSERT_TRUE(read_until(from_program.get(), "\n", text = text.substr(text.find("key: "))));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }

  EXPECT_EQ(t42::test::read_text(SCRATCH_PAYLOAD), "");
  EXPECT_EQ(scratch_entries(),
            (std::set<std::string>{".lock", "firmware.img", "updater.tar", "updater_vane.dat"}));
}

// The unprivileged user that plants files in the race below.
constexpr uid_t kNobody = 65534;

// A process of another user that, until it is killed, keeps planting its own
// file (or a symbolic link to the firmware image) at the payload path of a
// sticky world-writable folder, as any local user can in /tmp. It reaches the
// folder through a descriptor opened before it drops root, so the folders
// above it need not be open to that user.
class PlantingUser {
 public:
  explicit PlantingUser(const char *folder) {
    const t42::UniqueFd dir(::open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throw std::runtime_error(t42::test::errno_text("open"));
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(t42::test::errno_text("fork"));
    if (pid_ != 0) return;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(1);
    }
    for (unsigned round = 0;; ++round) {
      ::unlinkat(dir.get(), "updater.tar", 0);
      if (round % 8 == 0) {
        [[maybe_unused]] const int linked = ::symlinkat("firmware.img", dir.get(), "updater.tar");
        continue;
      }
      const int fd =
          ::openat(dir.get(), "updater.tar", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, "planted\n", 8);
        ::close(fd);
      }
    }
  }
  ~PlantingUser() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  PlantingUser(const PlantingUser &) = delete;
  PlantingUser &operator=(const PlantingUser &) = delete;

 private:
  pid_t pid_ = -1;
};

// Whatever another user does at the payload path of a world-writable /tmp,
// a good package ends as the exact payload, root's: the name is never left
// free for that user to take, and nothing planted there is written through.
TEST_F(UpdaterProgram, AnotherUserPlantingAtThePayloadPathNeverWins) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a process as another user";
  const std::string passphrase = install_firmware(1);
  const Bytes firmware = t42::test::read_file(SCRATCH_FIRMWARE);
  const Bytes payload = t42::test::random_bytes(70001, 8);
  const Bytes package = t42::test::make_package(payload, passphrase);

  const auto result = t42::test::in_private_mount_namespace([&](t42::test::ChildReport &report) {
    if (::mount("tmpfs", SCRATCH_DIR, "tmpfs", 0, "mode=1777,size=64m") != 0) {
      report.skip("no tmpfs mount here");
      return;
    }
    t42::test::write_file(SCRATCH_FIRMWARE, firmware);
    const PlantingUser planting(SCRATCH_DIR);
    for (int run = 1; run <= 30; ++run) {
      const std::string label = "run " + std::to_string(run) + ": ";
      std::filesystem::remove(SCRATCH_PAYLOAD);
      t42::test::write_file(SCRATCH_PACKAGE, package);
      const auto run_result = t42::test::run_target_program({SCRATCH_UPDATER});
      report.check(run_result.out == t42::test::success_lines(package, payload.size()),
                   label + "narration: " + run_result.out + run_result.err);
      struct stat found {};
      report.check(
          ::lstat(SCRATCH_PAYLOAD, &found) == 0 && S_ISREG(found.st_mode) && found.st_uid == 0,
          label + "the payload path holds a file of root's");
      report.check(
          t42::test::exists(SCRATCH_PAYLOAD) && t42::test::read_file(SCRATCH_PAYLOAD) == payload,
          label + "the payload is exact");
    }
    report.check(t42::test::read_file(SCRATCH_FIRMWARE) == firmware,
                 "nothing was written through a link");
  });
  if (result.skipped) GTEST_SKIP() << result.text;
  EXPECT_EQ(result.text, "");
}

}  // namespace
