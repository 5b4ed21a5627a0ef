// Mounts and the kernel log are changed only inside forked children that have
// a private mount namespace; the machine's own mounts are never touched.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <t42/utils.h>
#include "support/resource.h"
#include "test_support.h"

namespace {

using t42::UniqueFd;
using t42::test::capture;
using t42::test::ChildReport;
using t42::test::errno_text;
using t42::test::in_private_mount_namespace;
using t42::test::ScratchDir;

// 0 when a file can be created and written at path, else the errno.
int write_error(const char *path) {
  const UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return errno;
  if (::write(fd.get(), "x", 1) != 1) return errno;
  return 0;
}

// Descriptors of this process, and those of them open for writing on
// /dev/kmsg.
struct OpenDescriptors {
  int total = 0;
  std::vector<int> kmsg_writers;
};
OpenDescriptors open_descriptors() {
  OpenDescriptors result;
  const t42::DirPtr dir(::opendir("/proc/self/fd"));
  if (!dir) return result;
  while (const dirent *entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    char *end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    const int fd = static_cast<int>(number);
    if (fd == ::dirfd(dir.get())) continue;
    ++result.total;
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
        std::strcmp(target, "/dev/kmsg") == 0 && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) {
      result.kmsg_writers.push_back(fd);
    }
  }
  return result;
}

// A program started by a process that has written to the kernel log
// inherits that process's stream descriptor. Close it before any test runs,
// so that the only writer these tests see is this process's own.
class CloseInheritedKernelLog : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const int fd : open_descriptors().kmsg_writers) ::close(fd);
  }
};
const auto *const kCloseInheritedKernelLog =
    ::testing::AddGlobalTestEnvironment(new CloseInheritedKernelLog);

// ---- Remounts and the mount table ------------------------------------------

// The proof that every mounting test gives first: the test process shares
// its parent's namespace, the helper's child does not.
TEST(Mounts, OnlyAChildOfANewNamespaceCountsAsInANamespaceOfItsOwn) {
  EXPECT_FALSE(t42::test::in_own_mount_namespace());
  const auto result = in_private_mount_namespace(
      [](ChildReport &r) { r.check(t42::test::in_own_mount_namespace(), "the child's own"); });
  if (result.skipped) GTEST_SKIP() << result.text;
  EXPECT_EQ(result.text, "");
}

TEST(Mounts, RemountRootAndDataAndFindMountPoints) {
  const ScratchDir root;
  const std::string data = root.file("data");
  const std::string proc = root.file("proc");
  const auto result = in_private_mount_namespace([&](ChildReport &r) {
    if (::mount("t42root", root.path().c_str(), "tmpfs", 0, "size=1m") != 0) {
      return r.skip("tmpfs cannot be mounted here (" + errno_text("mount") + ")");
    }
    r.expect_ok(::mkdir(data.c_str(), 0755), "mkdir data");
    r.expect_ok(::mkdir(proc.c_str(), 0755), "mkdir proc");
    r.expect_ok(::mount("t42data", data.c_str(), "tmpfs", 0, "size=1m"), "mount data");
    r.expect_ok(::mount("/proc", proc.c_str(), nullptr, MS_BIND | MS_REC, nullptr), "bind /proc");
    if (::chroot(root.path().c_str()) != 0 || ::chdir("/") != 0)
      return r.skip(errno_text("chroot"));

    r.expect_eq(is_mounted("/"), 1, "is_mounted /");
    r.expect_eq(is_mounted("/data"), 1, "is_mounted /data");
    r.expect_eq(is_mounted("/data/"), 0, "is_mounted /data/");
    r.expect_eq(is_mounted("t42data"), 0, "is_mounted of the device name");
    r.expect_eq(is_mounted("/dat"), 0, "is_mounted of a prefix");

    r.expect_eq(mount_rootfs_ro(), 0, "mount_rootfs_ro");
    r.expect_eq(write_error("/probe"), EROFS, "write on read-only /");
    r.expect_eq(write_error("/data/probe"), 0, "write on /data while / is read-only");
    r.expect_eq(mount_rootfs_rw(), 0, "mount_rootfs_rw");
    r.expect_eq(write_error("/probe"), 0, "write on / again");

    r.expect_eq(mount_datafs_ro(), 0, "mount_datafs_ro");
    r.expect_eq(write_error("/data/probe"), EROFS, "write on read-only /data");
    r.expect_eq(write_error("/probe"), 0, "write on / while /data is read-only");
    r.expect_eq(mount_datafs_rw(), 0, "mount_datafs_rw");
    r.expect_eq(write_error("/data/probe"), 0, "write on /data again");

    {  // A file open for writing keeps the file system read-write.
      const UniqueFd busy(::open("/data/busy", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      errno = 0;
      r.expect_eq(mount_datafs_ro(), -1, "mount_datafs_ro with a file open for writing");
      r.expect_eq(errno, EBUSY, "errno");
    }

    r.expect_ok(::umount("/data"), "umount /data");
    r.expect_eq(is_mounted("/data"), 0, "is_mounted /data after umount");
    for (const auto &[remount, name] : {std::pair{&mount_datafs_rw, "mount_datafs_rw"},
                                        std::pair{&mount_datafs_ro, "mount_datafs_ro"}}) {
      errno = 0;
      r.expect_eq(remount(), -1, std::string(name) + " with nothing mounted at /data");
      r.expect_eq(errno, EINVAL, std::string(name) + " errno");
    }

    r.expect_ok(::umount2("/proc", MNT_DETACH), "umount /proc");
    r.expect_eq(is_mounted("/"), 0, "is_mounted without a mount table");
  });
  if (result.skipped) GTEST_SKIP() << result.text;
  EXPECT_EQ(result.text, "");
}

// ---- Kernel modules ----------------------------------------------------------

TEST(LoadModule, MissingOrEmptyFileFailsSilently) {
  const ScratchDir dir;
  t42::test::write_file(dir.file("empty.ko"), std::string());
  for (const std::string &path : {dir.file("missing.ko"), dir.file("empty.ko"), dir.path()}) {
    SCOPED_TRACE(path);
    int result = 0;
    const auto printed = capture([&] { result = load_module(path.c_str()); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
  }
}

TEST(LoadModule, RefusedImageReportsInitModule) {
  // Only images that no kernel accepts: not even ELF.
  const ScratchDir dir;
  auto noise = t42::test::random_bytes(4096, 7);
  noise[0] = 'N';
  t42::test::write_file(dir.file("noise.ko"), noise);
  t42::test::write_file(dir.file("text.ko"), std::string("this is not a kernel module\n"));
  const int descriptors = open_descriptors().total;
  for (const std::string name : {"noise.ko", "text.ko"}) {
    SCOPED_TRACE(name);
    int result = 0;
    const auto printed = capture([&] { result = load_module(dir.file(name).c_str()); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err.rfind("init_module: ", 0), 0U) << printed.err;
    EXPECT_EQ(printed.err.find('\n'), printed.err.size() - 1) << printed.err;
  }
  EXPECT_EQ(open_descriptors().total, descriptors);
}

// ---- Kernel log --------------------------------------------------------------

std::string unique_text(const std::string &label) {
  std::random_device random;
  return "t42 utils test " + label + " " + std::to_string(::getpid()) + "-" +
         std::to_string(random()) + "\n";
}

// Messages of the kernel log records that arrive on a reader of /dev/kmsg.
std::vector<std::string> read_records(int reader) {
  std::vector<std::string> messages;
  char record[8192];
  for (;;) {
    const ssize_t got = ::read(reader, record, sizeof record - 1);
    if (got < 0 && errno == EPIPE) continue;  // overwritten records skipped
    if (got <= 0) break;
    const std::string text(record, static_cast<std::size_t>(got));
    const auto start = text.find(';');
    if (start == std::string::npos) continue;
    messages.push_back(text.substr(start + 1, text.find('\n', start) - start - 1));
  }
  return messages;
}

constexpr char kUnopenableTest[] = "DoSyslog.ReportsAnUnopenableDeviceEachTimeThenRecovers";

TEST(DoSyslog, ReportsAnUnopenableDeviceEachTimeThenRecovers) {
  // do_syslog opens its stream once per process. When an earlier test of this
  // process may have opened it, the test runs again alone in a fresh process
  // of this program (which inherits the stream's descriptor, but not the
  // stream).
  if (!open_descriptors().kmsg_writers.empty() && GTEST_FLAG_GET(filter) != kUnopenableTest) {
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const auto run =
        t42::test::run_target_program({self, std::string("--gtest_filter=") + kUnopenableTest});
    if (run.out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << run.out;
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    return;
  }
  const auto result = in_private_mount_namespace([](ChildReport &r) {
    // An empty, writable /dev: a plain file named kmsg could be created here,
    // and must not be taken for the device.
    if (::mount("t42dev", "/dev", "tmpfs", 0, "size=64k") != 0) {
      return r.skip("tmpfs cannot be mounted here (" + errno_text("mount") + ")");
    }
    const std::string line = std::string("kmsg: ") + std::strerror(ENOENT) + "\n";
    for (int attempt = 0; attempt < 2; ++attempt) {
      int written = 0;
      const auto printed = capture([&] { written = do_syslog("t42 unseen\n"); });
      r.expect_eq(written, -1, "do_syslog without the device");
      r.check(printed.err == line, "stderr was '" + printed.err + "'");
      r.check(printed.out.empty(), "stdout was '" + printed.out + "'");
    }
    struct stat st {};
    r.check(::lstat("/dev/kmsg", &st) != 0, "do_syslog left a file in place of the device");

    r.expect_ok(::umount("/dev"), "umount /dev");
    int written = 0;
    const auto printed = capture([&] { written = do_syslog(unique_text("recovered").c_str()); });
    if (written == -1 && ::access("/dev/kmsg", W_OK) != 0) {
      return r.skip("/dev/kmsg cannot be written here (" + errno_text("access") + ")");
    }
    r.expect_eq(written, 0, "do_syslog once the device is back");
    r.check(printed.err.empty(), "stderr was '" + printed.err + "'");
  });
  if (result.skipped) GTEST_SKIP() << result.text;
  EXPECT_EQ(result.text, "");
}

TEST(DoSyslog, TextReachesTheKernelLogThroughOneStream) {
  const UniqueFd reader(::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!reader) GTEST_SKIP() << "the kernel log cannot be read here: " << std::strerror(errno);
  ASSERT_GE(::lseek(reader.get(), 0, SEEK_END), 0);

  const auto writers_before = open_descriptors().kmsg_writers;
  const std::string first = unique_text("first");
  const std::string second = unique_text("second");
  int results[3] = {-9, -9, -9};
  const auto printed = capture([&] {
    results[0] = do_syslog(first.c_str());
    results[1] = do_syslog("");
    results[2] = do_syslog(second.c_str());
  });
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(results[2], 0);
  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(printed.err, "");

  // One stream for all calls (opened by the first one, or by an earlier
  // test), kept open and inherited by commands.
  const auto writers = open_descriptors().kmsg_writers;
  EXPECT_GE(writers.size(), 1U);
  EXPECT_LE(writers.size(), writers_before.size() + 1);
  for (const int fd : writers_before)
    EXPECT_NE(std::find(writers.begin(), writers.end(), fd), writers.end());
  for (const int fd : writers) EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;

  std::vector<std::string> ours;
  for (const auto &message : read_records(reader.get())) {
    if (message + "\n" == first || message + "\n" == second) ours.push_back(message + "\n");
  }
  EXPECT_EQ(ours, (std::vector<std::string>{first, second}));
}

}  // namespace
