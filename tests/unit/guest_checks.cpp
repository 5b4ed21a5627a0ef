// t42_unit_checks: the checks that run inside the emulated unit (see run.sh
// beside this file). It remounts "/", "/data" and "/tmp", loads kernel
// modules and writes to the kernel log, so it refuses to run anywhere but on
// a guest booted with "t42unit" on its kernel command line.
//
// usage: t42_unit_checks --module MODULE.ko --fixtures DIR [--only NAME]
//
// With --only, the check NAME alone runs (run.sh --only).
//
// Prints one line per check, "T42CHECK PASS <name>" or
// "T42CHECK FAIL <name>: <why>; <why>...", and a summary line. The exit
// status is 0 only when every check passed.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <t42/utils.h>
#include "package_samples.h"
#include "support/resource.h"
#include "test_support.h"

namespace {

namespace test = t42::test;
using test::Bytes;
using Clock = std::chrono::steady_clock;

constexpr const char *kUnitMarker = "t42unit";
constexpr const char *kProgramDir = "/usr/bin";
// The statically linked unpacker and modeltag (rootfs.sh).
constexpr const char *kStaticProgramDir = "/t42unit/static";
constexpr const char *kLibcrypto = "/usr/lib/arm-linux-gnueabihf/libcrypto.so.3";
// Output of the programs run by the checks; /data is the unit's own scratch
// space, and /tmp belongs to the unpacker.
constexpr const char *kScratchDir = "/data/t42unit-checks";
constexpr unsigned kProgramTimeoutSeconds = 900;
constexpr std::size_t kLogLinesOnFailure = 150;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// /tmp of a unit short of memory: less than a large package and its payload
// together, more than either of them.
constexpr std::uint64_t kTightTmpBytes = 48 * kMiB;
// How far a killed run gets into the payload before the kill.
constexpr std::uint64_t kFedBeforeKill = 4 * kMiB;
constexpr std::uint64_t kWrittenBeforeKill = 1 * kMiB;
constexpr auto kStepTimeout = std::chrono::seconds(60);

std::string errno_text(int error) { return std::string(std::strerror(error)); }

std::string updater_program() { return std::string(kProgramDir) + "/updater_t42vane"; }

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The kernel command line carries the marker as a word of its own only on
// the emulated unit.
bool on_the_unit() {
  std::istringstream words(test::read_text("/proc/cmdline"));
  for (std::string word; words >> word;) {
    if (word == kUnitMarker) return true;
  }
  return false;
}

// Creates (or truncates) a file and writes one byte: 0, or the errno of the
// step that failed.
int try_write(const std::string &path) {
  t42::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return errno;
  if (::write(fd.get(), "x", 1) != 1) return errno;
  if (fd.close() != 0) return errno;
  return 0;
}

// The type and options of the file system mounted at a mount point, from the
// mount table ("" when nothing is mounted there).
struct MountEntry {
  std::string type;
  std::string options;
};
MountEntry mount_entry(const std::string &mount_point) {
  MountEntry found;
  std::istringstream table(test::read_text("/proc/mounts"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string device;
    std::string dir;
    std::string type;
    std::string options;
    fields >> device >> dir >> type >> options;
    if (dir == mount_point) found = {type, options};  // the last one is on top
  }
  return found;
}

bool mounted_read_only(const std::string &mount_point) {
  const std::string options = "," + mount_entry(mount_point).options + ",";
  return options.find(",ro,") != std::string::npos;
}

std::uint64_t file_bytes(const std::string &path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// The first bytes of a file, enough for a package's header and key blocks.
Bytes file_head(const std::string &path, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  Bytes head(size);
  in.read(reinterpret_cast<char *>(head.data()), static_cast<std::streamsize>(size));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

std::string md5sum_of(const std::string &path) {
  return test::run_process({"/bin/sh", "-c", "md5sum \"$1\"", "sh", path}).out.substr(0, 32);
}

// ---- Reporting ----------------------------------------------------------------

// The findings of one check: every expectation that did not hold.
class Findings {
 public:
  void expect(bool holds, const std::string &why) {
    if (!holds) problems_.push_back(why);
  }
  template <typename T>
  void expect_eq(const T &actual, const T &expected, const std::string &what) {
    if (!(actual == expected)) {
      std::ostringstream text;
      text << what << " is " << describe(actual) << ", expected " << describe(expected);
      problems_.push_back(text.str());
    }
  }
  [[nodiscard]] bool passed() const { return problems_.empty(); }
  [[nodiscard]] std::string summary() const {
    std::string text;
    for (const auto &problem : problems_) text += (text.empty() ? "" : "; ") + problem;
    return text;
  }

 private:
  template <typename T>
  static std::string describe(const T &value) {
    std::ostringstream text;
    if constexpr (std::is_convertible_v<T, std::string>) {
      text << '"';
      for (const char c : std::string(value)) {
        if (c == '\n') {
          text << "\\n";
        } else {
          text << c;
        }
      }
      text << '"';
    } else {
      text << value;
    }
    return text.str();
  }

  std::vector<std::string> problems_;
};

// Runs a check in a child process and hands its findings back through a
// pipe (test_support's run_in_child). For checks that leave state in the
// process which the programs run by later checks would inherit (do_syslog's
// kernel log stream stays open across exec).
Findings in_child_process(const std::function<Findings()> &check) {
  Findings findings;
  const test::ChildOutcome child = test::run_in_child([&] { return check().summary(); });
  if (!child.error.empty()) {
    findings.expect(false, child.error);
    return findings;
  }
  findings.expect(child.clean, "the check's process failed");
  findings.expect(child.text.empty(), child.text);
  return findings;
}

class Report {
 public:
  // Runs every check, or with only the check so named.
  explicit Report(std::string only) : only_(std::move(only)) {}

  // Runs one check and prints its line, with the time it took. A check that
  // throws (a fixture that cannot be read, say) fails with the reason.
  void run(const std::string &name, const std::function<Findings()> &check) {
    if (!only_.empty() && name != only_) return;
    const auto start = Clock::now();
    Findings findings;
    try {
      findings = check();
    } catch (const std::exception &error) {
      findings.expect(false, std::string("stopped: ") + error.what());
    }
    const std::chrono::duration<double> seconds = Clock::now() - start;
    std::fflush(stderr);
    if (findings.passed()) {
      ++passed_;
      std::printf("T42CHECK PASS %s (%.1f s)\n", name.c_str(), seconds.count());
    } else {
      ++failed_;
      std::printf("T42CHECK FAIL %s: %s (%.1f s)\n", name.c_str(), findings.summary().c_str(),
                  seconds.count());
    }
    std::fflush(stdout);
  }
  [[nodiscard]] int finish() const {
    std::printf("T42CHECK SUMMARY %d passed, %d failed\n", passed_, failed_);
    std::fflush(stdout);
    return failed_ == 0 ? 0 : 1;
  }

 private:
  std::string only_;
  int passed_ = 0;
  int failed_ = 0;
};

// ---- The checks -----------------------------------------------------------------

// The unit as the other checks expect it: UBIFS at / and /data, /tmp on tmpfs.
Findings check_unit_layout() {
  Findings findings;
  findings.expect_eq(mount_entry("/").type, std::string("ubifs"), "type of /");
  findings.expect_eq(mount_entry("/data").type, std::string("ubifs"), "type of /data");
  findings.expect_eq(mount_entry("/tmp").type, std::string("tmpfs"), "type of /tmp");
  findings.expect(!mounted_read_only("/") && !mounted_read_only("/data"),
                  "/ and /data start read-write");
  // The firmware image whose digest opens the packages lies on the root.
  struct stat root {};
  struct stat firmware {};
  findings.expect(::stat("/", &root) == 0 && ::stat(UPDATER_PASSPHRASE_SOURCE, &firmware) == 0 &&
                      root.st_dev == firmware.st_dev && firmware.st_size > 0,
                  std::string(UPDATER_PASSPHRASE_SOURCE) + " on the root file system");
  return findings;
}

Findings check_is_mounted() {
  Findings findings;
  const struct {
    const char *path;
    int expected;
  } cases[] = {
      {"/data", 1}, {"/data/", 0},    {"/", 1},        {"/tmp", 1},
      {"/proc", 1}, {"ubi0:data", 0}, {"/t42unit", 0}, {"", 0},
  };
  for (const auto &c : cases) {
    findings.expect_eq(is_mounted(c.path), c.expected,
                       std::string("is_mounted(\"") + c.path + "\")");
  }
  return findings;
}

// A read-only remount and back, on a real UBIFS: writes fail with EROFS in
// between and work again after; a file open for writing keeps the file system
// from going read-only.
Findings check_remount(const std::string &mount_point, int (*to_ro)(), int (*to_rw)(),
                       const std::string &probe) {
  Findings findings;
  findings.expect_eq(try_write(probe), 0, "writing " + probe + " before");

  errno = 0;
  int result = to_ro();
  findings.expect_eq(result, 0, "going read-only (" + errno_text(errno) + ")");
  findings.expect(mounted_read_only(mount_point), mount_point + " listed read-only");
  findings.expect_eq(errno_text(try_write(probe)), errno_text(EROFS),
                     "writing " + probe + " while read-only");
  findings.expect_eq(test::read_text(probe), std::string("x"), "what " + probe + " holds");

  errno = 0;
  result = to_rw();
  findings.expect_eq(result, 0, "going read-write (" + errno_text(errno) + ")");
  findings.expect(!mounted_read_only(mount_point), mount_point + " listed read-write");
  findings.expect_eq(try_write(probe), 0, "writing " + probe + " after");

  {
    t42::UniqueFd writer(::open(probe.c_str(), O_WRONLY | O_CLOEXEC));
    findings.expect(writer.valid(), "opening " + probe + " for writing");
    errno = 0;
    result = to_ro();
    const int error = errno;
    findings.expect_eq(result, -1, "going read-only with a file open for writing");
    findings.expect_eq(errno_text(error), errno_text(EBUSY),
                       "the error of going read-only with a file open for writing");
    if (result == 0) to_rw();
  }
  findings.expect(!mounted_read_only(mount_point), mount_point + " still read-write");
  ::unlink(probe.c_str());
  return findings;
}

std::string module_name(const std::string &path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  name = name.substr(0, name.rfind(".ko"));
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

bool module_listed(const std::string &name) {
  std::istringstream modules(test::read_text("/proc/modules"));
  for (std::string line; std::getline(modules, line);) {
    if (line.compare(0, name.size() + 1, name + " ") == 0) return true;
  }
  return false;
}

// A module from the kernel package, loaded by load_module itself; then images
// the kernel must refuse, each reported on standard error.
Findings check_load_module(const std::string &module) {
  Findings findings;
  const std::string name = module_name(module);
  const Bytes image = test::read_file(module);
  findings.expect(image.size() > 64, "reading " + module);
  if (image.size() <= 64) return findings;
  findings.expect(!module_listed(name), name + " not loaded before");

  int result = 0;
  std::string err = test::capture([&] { result = load_module("/t42unit/no-such-module.ko"); }).err;
  findings.expect_eq(result, -1, "load_module of a missing file");
  findings.expect_eq(err, std::string(), "standard error for a missing file");

  err = test::capture([&] { result = load_module(module.c_str()); }).err;
  findings.expect_eq(result, 1, "load_module(" + module + ")");
  findings.expect_eq(err, std::string(), "standard error of a good load");
  findings.expect(module_listed(name), name + " listed in /proc/modules");

  const Bytes truncated = test::slice(image, 0, image.size() / 2);
  Bytes bad_magic = image;
  bad_magic[1] = 'X';  // "\177ELF" -> "\177XLF"
  const struct {
    const char *what;
    Bytes data;
    int error;
  } refused[] = {
      {"the loaded module again", image, EEXIST},
      {"a copy cut in half", truncated, ENOEXEC},
      // The copy still carries the module's signature, which no longer
      // matches: the kernel refuses it before it looks at the ELF header.
      {"a signed copy with a damaged ELF header", bad_magic, EKEYREJECTED},
      {"random bytes", test::random_bytes(65536, 42), ENOEXEC},
  };
  const std::string copy = std::string(kScratchDir) + "/damaged.ko";
  for (const auto &c : refused) {
    test::write_file(copy, c.data);
    err = test::capture([&] { result = load_module(copy.c_str()); }).err;
    findings.expect_eq(result, -1, std::string("load_module of ") + c.what);
    findings.expect_eq(err, "init_module: " + errno_text(c.error) + "\n",
                       std::string("standard error for ") + c.what);
  }
  ::unlink(copy.c_str());
  findings.expect(module_listed(name), name + " still listed");
  return findings;
}

// The messages of the kernel log records that arrived since a reader opened
// /dev/kmsg at its end.
std::vector<std::string> kernel_log_messages(int reader) {
  std::vector<std::string> messages;
  char record[8192];
  for (;;) {
    const ssize_t n = ::read(reader, record, sizeof record);
    if (n < 0 && errno == EPIPE) continue;  // records were overwritten; go on
    if (n <= 0) break;
    const std::string text(record, static_cast<std::size_t>(n));
    const std::size_t start = text.find(';');
    if (start == std::string::npos) continue;
    messages.push_back(text.substr(start + 1, text.find('\n', start) - start - 1));
  }
  return messages;
}

int open_descriptors_on(const std::string &target) {
  int count = 0;
  t42::DirPtr fds(::opendir("/proc/self/fd"));
  if (!fds) return -1;
  while (const dirent *entry = ::readdir(fds.get())) {
    char link[256] = {};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    if (::readlink(path.c_str(), link, sizeof link - 1) > 0 && target == link) ++count;
  }
  return count;
}

Findings check_do_syslog() {
  Findings findings;
  t42::UniqueFd reader(::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  findings.expect(reader.valid(), "opening /dev/kmsg for reading");
  if (!reader) return findings;
  ::lseek(reader.get(), 0, SEEK_END);

  const std::string tag = "t42unit do_syslog " + std::to_string(::getpid());
  const std::string first = tag + " first";
  const std::string second = tag + " second";
  findings.expect_eq(do_syslog((first + "\n").c_str()), 0, "do_syslog of the first line");
  findings.expect_eq(do_syslog(""), 0, "do_syslog of an empty text");
  findings.expect_eq(do_syslog((second + "\n").c_str()), 0, "do_syslog of the second line");
  // The reader and the one stream that do_syslog keeps.
  findings.expect_eq(open_descriptors_on("/dev/kmsg"), 2, "descriptors open on /dev/kmsg");

  std::vector<std::string> ours;
  for (const auto &message : kernel_log_messages(reader.get())) {
    if (message.compare(0, tag.size(), tag) == 0) ours.push_back(message);
  }
  findings.expect_eq(ours.size(), std::size_t{2}, "records of ours in /dev/kmsg");
  if (ours.size() == 2) {
    findings.expect_eq(ours[0], first, "the first record");
    findings.expect_eq(ours[1], second, "the second record");
  }
  return findings;
}

// ---- The unpacker ---------------------------------------------------------------

// Places a package where the unpacker looks for it, runs the unpacker as the
// unit does (no arguments), and returns what it printed.
test::ProcessResult run_unpacker(const std::optional<Bytes> &package,
                                 const std::string &program = updater_program()) {
  ::unlink(UPDATER_PAYLOAD_PATH);
  ::unlink(UPDATER_PACKAGE_PATH);
  if (package) test::write_file(UPDATER_PACKAGE_PATH, *package);
  return test::run_process({program});
}

// A good package: the whole narration, the payload byte for byte, the
// package gone.
Findings check_unpacker_success(const std::string &fixtures,
                                const std::string &program = updater_program()) {
  Findings findings;
  const Bytes package = test::read_file(fixtures + "/package.dat");
  const Bytes payload = test::read_file(fixtures + "/payload.tar");

  const auto run = run_unpacker(package, program);
  findings.expect_eq(run.out, test::success_lines(package, payload.size()), "the narration");
  findings.expect_eq(run.err, std::string(), "standard error");
  findings.expect(!test::exists(UPDATER_PACKAGE_PATH), "the package is deleted");
  findings.expect(test::exists(UPDATER_PAYLOAD_PATH), "the payload exists");
  if (test::exists(UPDATER_PAYLOAD_PATH)) {
    const Bytes extracted = test::read_file(UPDATER_PAYLOAD_PATH);
    findings.expect_eq(extracted.size(), payload.size(), "payload size");
    findings.expect(extracted == payload, "the payload equals the packed archive byte for byte");
  }
  findings.expect_eq(md5sum_of(UPDATER_PAYLOAD_PATH),
                     test::read_text(fixtures + "/payload.md5").substr(0, 32),
                     "md5sum of the payload");
  ::unlink(UPDATER_PAYLOAD_PATH);
  return findings;
}

Findings check_unpacker_truncated(const std::string &fixtures) {
  Findings findings;
  const Bytes package = test::read_file(fixtures + "/truncated.dat");
  const auto run = run_unpacker(package);
  findings.expect_eq(run.out, test::opening_lines(package) + "Error in OpenFinal\n",
                     "the narration");
  findings.expect(!test::exists(UPDATER_PACKAGE_PATH), "the package is deleted");
  findings.expect(!test::exists(UPDATER_PAYLOAD_PATH), "no payload is left");
  return findings;
}

Findings check_unpacker_no_package() {
  Findings findings;
  const auto run = run_unpacker(std::nullopt);
  findings.expect_eq(run.out, std::string("Error opening input file\n"), "the narration");
  findings.expect(!test::exists(UPDATER_PAYLOAD_PATH), "no payload is created");
  return findings;
}

Findings check_modeltag() {
  Findings findings;
  const auto run = test::run_process({std::string(kProgramDir) + "/modeltag"});
  findings.expect_eq(run.out, std::string("@T42VANE@\n"), "standard output");
  findings.expect_eq(run.err, std::string(), "standard error");
  return findings;
}

// The unpacker and modeltag linked statically (T42_STATIC_UNIT), on a unit
// without OpenSSL or any other shared library: in a mount namespace of its
// own, an empty tmpfs hides the folders of the libraries. The unit's own
// (dynamic) unpacker cannot start there, which shows that they are gone.
Findings check_static_programs(const std::string &fixtures) {
  Findings findings;
  if (::unshare(CLONE_NEWNS) != 0 || !test::in_own_mount_namespace() ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    findings.expect(false, "a private mount namespace of its own: " + errno_text(errno));
    return findings;
  }
  for (const char *folder : {"/lib/arm-linux-gnueabihf", "/usr/lib/arm-linux-gnueabihf"}) {
    findings.expect(::mount("t42-nolibs", folder, "tmpfs", MS_RDONLY, nullptr) == 0,
                    std::string("hiding ") + folder + ": " + errno_text(errno));
  }
  findings.expect(!test::exists(kLibcrypto), std::string(kLibcrypto) + " is hidden");

  const auto dynamic = run_unpacker(test::read_file(fixtures + "/package.dat"));
  findings.expect_eq(dynamic.status, 127, "exit status of the dynamic unpacker");
  ::unlink(UPDATER_PACKAGE_PATH);

  const Findings unpacked =
      check_unpacker_success(fixtures, std::string(kStaticProgramDir) + "/updater_t42vane");
  findings.expect(unpacked.passed(), "the static unpacker: " + unpacked.summary());
  const auto modeltag = test::run_process({std::string(kStaticProgramDir) + "/modeltag"});
  findings.expect_eq(modeltag.out, std::string("@T42VANE@\n"), "standard output of modeltag");
  findings.expect_eq(modeltag.status, 0, "exit status of modeltag");
  return findings;
}

// ---- The unpacker on a tight /tmp -----------------------------------------------

// The folder of the payload, where the unpacker keeps its unfinished output.
std::string payload_folder() {
  const std::string path = UPDATER_PAYLOAD_PATH;
  return path.substr(0, std::max<std::size_t>(path.find_last_of('/'), 1));
}

struct TmpfsUse {
  std::uint64_t size = 0;
  std::uint64_t used = 0;
};
std::optional<TmpfsUse> tmpfs_use(const std::string &mount_point) {
  struct statvfs info {};
  if (::statvfs(mount_point.c_str(), &info) != 0) return std::nullopt;
  return TmpfsUse{std::uint64_t{info.f_blocks} * info.f_frsize,
                  std::uint64_t{info.f_blocks - info.f_bfree} * info.f_frsize};
}

// /tmp as on a unit short of memory, for the life of the guard: the unit's
// tmpfs remounted with a size limit, and its former size given back after.
class TightTmp {
 public:
  explicit TightTmp(Findings &findings) {
    const auto use = tmpfs_use("/tmp");
    findings.expect(use.has_value(), "statvfs /tmp: " + errno_text(errno));
    if (!use) return;
    former_size_ = use->size;
    findings.expect(use->used < 4 * kMiB, "/tmp is nearly empty before the case");
    ok_ = resize(kTightTmpBytes) == 0;
    findings.expect(ok_, "remounting /tmp with a size limit: " + errno_text(errno));
    findings.expect_eq(tmpfs_use("/tmp").value_or(TmpfsUse{}).size, kTightTmpBytes,
                       "the size of /tmp");
  }
  ~TightTmp() {
    if (ok_) resize(former_size_);
  }
  TightTmp(const TightTmp &) = delete;
  TightTmp &operator=(const TightTmp &) = delete;

  [[nodiscard]] bool ok() const { return ok_; }

 private:
  // The unit mounts /tmp nosuid and nodev; a remount keeps only the flags it
  // names.
  static int resize(std::uint64_t bytes) {
    const std::string options = "size=" + std::to_string(bytes);
    return ::mount("tmpfs", "/tmp", "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str());
  }

  std::uint64_t former_size_ = 0;
  bool ok_ = false;
};

// The large package of the fixtures (rootfs.sh), and its payload's size and MD5
// digest.
struct LargePackage {
  explicit LargePackage(const std::string &fixtures)
      : path(fixtures + "/large.dat"), head(file_head(path, 65536)), size(file_bytes(path)) {
    std::istringstream payload(test::read_text(fixtures + "/large.payload"));
    payload >> payload_md5 >> payload_size;
  }
  std::string path;
  Bytes head;  // up to and beyond the start of the encrypted payload
  std::uint64_t size;
  std::string payload_md5;
  std::uint64_t payload_size = 0;
};

// A package of about 30 MiB unpacked in a /tmp of 48 MiB: together, the
// package and its payload do not fit, so the unpacker must give the package's
// space back as it reads it. The payload arrives byte for byte.
Findings check_unpacker_tight_tmp(const std::string &fixtures) {
  Findings findings;
  const LargePackage package(fixtures);
  findings.expect(package.size + package.payload_size > kTightTmpBytes &&
                      package.size < kTightTmpBytes - 8 * kMiB,
                  "the package and its payload together exceed /tmp, each fits alone");
  ::unlink(UPDATER_PAYLOAD_PATH);
  ::unlink(UPDATER_PACKAGE_PATH);
  const TightTmp tight(findings);
  if (!tight.ok()) return findings;

  const auto copy = test::run_process({"/bin/cp", package.path, UPDATER_PACKAGE_PATH});
  findings.expect_eq(copy.status, 0, "copying the package to " UPDATER_PACKAGE_PATH);
  const auto run = test::run_process({updater_program()});
  findings.expect_eq(
      run.out, test::success_lines(package.head, static_cast<std::size_t>(package.payload_size)),
      "the narration");
  findings.expect_eq(run.err, std::string(), "standard error");
  findings.expect(!test::exists(UPDATER_PACKAGE_PATH), "the package is deleted");
  findings.expect_eq(file_bytes(UPDATER_PAYLOAD_PATH), package.payload_size, "payload size");
  findings.expect_eq(md5sum_of(UPDATER_PAYLOAD_PATH), package.payload_md5, "md5sum of the payload");
  ::unlink(UPDATER_PAYLOAD_PATH);
  return findings;
}

std::set<std::string> folder_entries(const std::string &folder) {
  std::set<std::string> names;
  t42::DirPtr dir(::opendir(folder.c_str()));
  while (const dirent *entry = dir ? ::readdir(dir.get()) : nullptr) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  return names;
}

// SIGPIPE ignored for the life of the guard: the checker writes into a FIFO
// whose reader it kills.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &former_);
  }
  ~IgnoreSigpipe() { ::sigaction(SIGPIPE, &former_, nullptr); }
  IgnoreSigpipe(const IgnoreSigpipe &) = delete;
  IgnoreSigpipe &operator=(const IgnoreSigpipe &) = delete;

 private:
  struct sigaction former_ {};
};

// The unpacker started with its standard output into a pipe that the
// checker reads as the narration comes, and killed when it goes out of scope.
class RunningUnpacker {
 public:
  explicit RunningUnpacker(const std::string &err_path) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    narration_.reset(ends[0]);
    t42::UniqueFd writer(ends[1]);
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::signal(SIGPIPE, SIG_DFL);
      const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (in < 0 || err < 0) ::_exit(126);
      ::dup2(in, STDIN_FILENO);
      ::dup2(writer.get(), STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      const std::string program = updater_program();
      ::execl(program.c_str(), program.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~RunningUnpacker() {
    if (pid_ > 0) kill();
  }
  RunningUnpacker(const RunningUnpacker &) = delete;
  RunningUnpacker &operator=(const RunningUnpacker &) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  // Not ended yet (an ended child stays waitable for kill()).
  [[nodiscard]] bool running() const {
    siginfo_t info{};
    return pid_ > 0 &&
           ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

  // Reads the narration until a line starts with prefix, or the time is up.
  bool read_until_line(const std::string &prefix, Clock::time_point deadline) {
    for (;;) {
      if (narration_text_.find("\n" + prefix) != std::string::npos &&
          narration_text_.back() == '\n') {
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd ready{narration_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
      char buffer[4096];
      const ssize_t n = ::read(narration_.get(), buffer, sizeof buffer);
      if (n <= 0) return false;
      narration_text_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  [[nodiscard]] const std::string &narration() const { return narration_text_; }

  // SIGKILL; the result is the wait status's signal, or -1.
  int kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    const pid_t waited = ::waitpid(std::exchange(pid_, -1), &status, 0);
    return waited > 0 && WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  t42::UniqueFd narration_;
  std::string narration_text_;
};

// Opens the FIFO for writing (nonblocking) before its reader exists: the
// unpacker does not wait for a writer when it opens the package, so it must
// find one there. Opening for reading too is what lets this open not wait.
t42::UniqueFd open_fifo_writer(const std::string &path) {
  return t42::UniqueFd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
}

// Copies count bytes of in into the (nonblocking) FIFO, as fast as its
// reader takes them.
bool feed(int in, int fifo, std::uint64_t count, Clock::time_point deadline) {
  char buffer[65536];
  while (count > 0) {
    const ssize_t got =
        ::read(in, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof buffer)));
    if (got <= 0) return false;
    count -= static_cast<std::uint64_t>(got);
    for (ssize_t done = 0; done < got;) {
      const ssize_t n = ::write(fifo, buffer + done, static_cast<std::size_t>(got - done));
      if (n > 0) {
        done += n;
        continue;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd ready{fifo, POLLOUT, 0};
      if (errno != EAGAIN || left.count() <= 0 ||
          ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
    }
  }
  return true;
}

// Waits until the tmpfs at mount_point holds at least bytes more than before.
bool wait_for_growth(const std::string &mount_point, std::uint64_t before, std::uint64_t bytes,
                     Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    const auto use = tmpfs_use(mount_point);
    if (use && use->used >= before + bytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The large package fed through a FIFO at the package path, and the unpacker
// killed (SIGKILL) once it narrated the session key and some MiB of its
// payload went in and some of its output came out. A killed run leaves an
// empty payload, no other file in the folder, and no space taken.
Findings check_unpacker_killed(const std::string &fixtures) {
  Findings findings;
  const LargePackage package(fixtures);
  const test::PackageLayout layout(package.head);
  const std::string folder = payload_folder();
  ::unlink(UPDATER_PAYLOAD_PATH);
  ::unlink(UPDATER_PACKAGE_PATH);
  const TightTmp tight(findings);
  if (!tight.ok()) return findings;
  const auto entries_before = folder_entries(folder);
  const std::uint64_t used_before = tmpfs_use(folder).value_or(TmpfsUse{}).used;

  const IgnoreSigpipe ignore_sigpipe;
  findings.expect(::mkfifo(UPDATER_PACKAGE_PATH, 0600) == 0, "mkfifo: " + errno_text(errno));
  t42::UniqueFd in(::open(package.path.c_str(), O_RDONLY | O_CLOEXEC));
  findings.expect(in.valid(), "opening " + package.path);
  const t42::UniqueFd fifo = open_fifo_writer(UPDATER_PACKAGE_PATH);
  findings.expect(fifo.valid(), "opening the FIFO for writing: " + errno_text(errno));
  if (!findings.passed()) return findings;
  RunningUnpacker unpacker(std::string(kScratchDir) + "/killed.err");
  findings.expect(unpacker.started(), "starting the unpacker");
  if (!findings.passed()) return findings;

  const auto deadline = Clock::now() + kStepTimeout;
  const bool keyed = fifo && feed(in.get(), fifo.get(), layout.payload_at, deadline) &&
                     unpacker.read_until_line("key: ", deadline);
  findings.expect(keyed, "the narration reaches the key line");
  const bool fed = keyed && feed(in.get(), fifo.get(), kFedBeforeKill, deadline);
  findings.expect(fed, "feeding " + std::to_string(kFedBeforeKill / kMiB) +
                           " MiB of the payload into the FIFO");
  findings.expect(fed && wait_for_growth(folder, used_before, kWrittenBeforeKill, deadline),
                  "output on /tmp before the kill");
  const int signal = unpacker.kill();

  findings.expect_eq(signal, SIGKILL, "the signal that ended the unpacker");
  findings.expect_eq(unpacker.narration(), test::opening_lines(package.head),
                     "the narration before the kill");
  ::unlink(UPDATER_PACKAGE_PATH);
  findings.expect(test::exists(UPDATER_PAYLOAD_PATH), "the payload path exists");
  findings.expect_eq(file_bytes(UPDATER_PAYLOAD_PATH), std::uint64_t{0}, "payload size");
  ::unlink(UPDATER_PAYLOAD_PATH);
  std::string left_over;
  for (const auto &name : folder_entries(folder)) {
    if (!entries_before.contains(name)) left_over += " " + name;
  }
  findings.expect_eq(left_over, std::string(), "new files in " + folder);
  findings.expect_eq(tmpfs_use(folder).value_or(TmpfsUse{}).used, used_before,
                     "bytes in use on " + folder + " after the kill");
  return findings;
}

// ---- The armhf test programs ------------------------------------------------------

// One test program of the build, run whole in its working folder. Its log
// stays on /data; on failure the failing cases and the log's end are shown.
Findings check_test_program(const std::string &program, const std::string &workdir) {
  Findings findings;
  const std::string name = program.substr(program.find_last_of('/') + 1);
  const std::string log = std::string(kScratchDir) + "/" + name + ".log";
  const auto run =
      test::run_process({"/bin/sh", "-c", "cd \"$1\" && exec timeout \"$2\" \"$3\" >\"$4\" 2>&1",
                         "sh", workdir, std::to_string(kProgramTimeoutSeconds), program, log});
  const auto lines = split_lines(test::read_text(log));
  const bool passed_line = std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
    return line.rfind("[  PASSED  ]", 0) == 0;
  });
  findings.expect_eq(run.status, 0, "exit status");
  findings.expect_eq(run.err, std::string(), "the shell's standard error");
  findings.expect(passed_line, "a \"[  PASSED  ]\" line");
  if (!findings.passed()) {
    // The log less the lines of cases that ran and passed, up to a limit.
    std::vector<std::string> shown;
    for (const auto &line : lines) {
      if (line.rfind("[ RUN      ]", 0) != 0 && line.rfind("[       OK ]", 0) != 0) {
        shown.push_back(line);
      }
    }
    const std::size_t from =
        shown.size() > kLogLinesOnFailure ? shown.size() - kLogLinesOnFailure : 0;
    std::printf("T42LOG %s (%s):\n", name.c_str(), log.c_str());
    for (std::size_t i = from; i < shown.size(); ++i) std::printf("  | %s\n", shown[i].c_str());
  }
  return findings;
}

struct Arguments {
  std::string module;
  std::string fixtures;
  std::string only;  // empty: every check
};

std::optional<Arguments> parse_arguments(int argc, char **argv) {
  std::map<std::string, std::string> values;
  for (int i = 1; i + 1 < argc; i += 2) values[argv[i]] = argv[i + 1];
  const int pairs = values.contains("--only") ? 3 : 2;
  if (argc != 2 * pairs + 1 || std::ssize(values) != pairs || !values.contains("--module") ||
      !values.contains("--fixtures")) {
    return std::nullopt;
  }
  return Arguments{values["--module"], values["--fixtures"], values["--only"]};
}

}  // namespace

int main(int argc, char **argv) {
  const auto arguments = parse_arguments(argc, argv);
  if (!arguments) {
    std::fputs("usage: t42_unit_checks --module MODULE.ko --fixtures DIR [--only NAME]\n", stderr);
    return 2;
  }
  if (!on_the_unit()) {
    std::fprintf(stderr,
                 "t42_unit_checks: refusing to run: no \"%s\" on the kernel command line "
                 "(it remounts / and /data and loads kernel modules)\n",
                 kUnitMarker);
    return 2;
  }
  // Everything the checks mount (the tight /tmp, the hidden libraries) stays
  // in a mount namespace of the checks' own; nothing is mounted unless that
  // is proven.
  if (::unshare(CLONE_NEWNS) != 0 || !test::in_own_mount_namespace() ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "t42_unit_checks: refusing to run: no mount namespace of its own (%s)\n",
                 std::strerror(errno));
    return 2;
  }
  ::mkdir(kScratchDir, 0755);

  const Arguments &args = *arguments;
  Report report(args.only);
  report.run("unit_layout", check_unit_layout);
  report.run("is_mounted", check_is_mounted);
  report.run("mount_datafs", [] {
    return check_remount("/data", mount_datafs_ro, mount_datafs_rw, "/data/t42unit-probe");
  });
  report.run("mount_rootfs",
             [] { return check_remount("/", mount_rootfs_ro, mount_rootfs_rw, "/t42unit/probe"); });
  report.run("load_module", [&] { return check_load_module(args.module); });
  report.run("do_syslog", [] { return in_child_process(check_do_syslog); });
  report.run("updater_package", [&] { return check_unpacker_success(args.fixtures); });
  report.run("updater_truncated_package", [&] { return check_unpacker_truncated(args.fixtures); });
  report.run("updater_no_package", check_unpacker_no_package);
  report.run("static_programs", [&] {
    return in_child_process([&] { return check_static_programs(args.fixtures); });
  });
  report.run("updater_tight_tmp", [&] { return check_unpacker_tight_tmp(args.fixtures); });
  report.run("updater_killed", [&] { return check_unpacker_killed(args.fixtures); });
  report.run("modeltag", check_modeltag);

  std::ifstream programs(args.fixtures + "/gtests");
  for (std::string program, workdir; programs >> program >> workdir;) {
    report.run("gtest:" + program.substr(program.find_last_of('/') + 1),
               [&] { return check_test_program(program, workdir); });
  }
  return report.finish();
}
