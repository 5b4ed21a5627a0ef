// t42_unit_checks: the checks that run inside the emulated unit (see run.sh
// beside this file). It remounts "/" and "/data", loads kernel modules and
// writes to the kernel log, so it refuses to run anywhere but on a guest
// booted with "t42unit" on its kernel command line.
//
// usage: t42_unit_checks --module MODULE.ko --fixtures DIR
//
// Prints one line per check, "T42CHECK PASS <name>" or
// "T42CHECK FAIL <name>: <why>; <why>...", and a summary line. The exit
// status is 0 only when every check passed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "package_format.h"
#include "resource.h"
#include "utils.h"

namespace {

namespace pkg = t42::package;

constexpr const char *kUnitMarker = "t42unit";
constexpr const char *kProgramDir = "/usr/bin";
// Output of the programs run by the checks; /data is the unit's own scratch
// space, and /tmp belongs to the unpacker.
constexpr const char *kScratchDir = "/data/t42unit-checks";
constexpr unsigned kProgramTimeoutSeconds = 900;
constexpr std::size_t kLogLinesOnFailure = 150;

using Bytes = std::vector<unsigned char>;

// ---- Small helpers ----------------------------------------------------------

std::string errno_text(int error) { return std::string(std::strerror(error)); }

std::optional<Bytes> read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string &path) {
  const auto bytes = read_bytes(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

bool write_bytes(const std::string &path, const Bytes &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  out.close();
  return static_cast<bool>(out);
}

bool path_exists(const std::string &path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string hex_upper(const unsigned char *data, std::size_t size) {
  std::string text;
  char pair[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02X", data[i]);
    text += pair;
  }
  return text;
}

// The kernel command line carries the marker as a word of its own only on
// the emulated unit.
bool on_the_unit() {
  std::istringstream words(read_text("/proc/cmdline"));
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
  std::istringstream table(read_text("/proc/mounts"));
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

// What a call wrote to standard error (descriptor 2, which perror uses).
std::string capture_stderr(const std::function<void()> &call) {
  std::fflush(stderr);
  char name[] = "/tmp/t42unit-stderr-XXXXXX";
  t42::UniqueFd sink(::mkstemp(name));
  if (!sink) return "(cannot capture: " + errno_text(errno) + ")";
  ::unlink(name);
  t42::UniqueFd saved(::dup(STDERR_FILENO));
  ::dup2(sink.get(), STDERR_FILENO);
  call();
  std::fflush(stderr);
  ::dup2(saved.get(), STDERR_FILENO);
  std::string text;
  char buffer[512];
  ::lseek(sink.get(), 0, SEEK_SET);
  for (ssize_t n; (n = ::read(sink.get(), buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Runs a program with standard input from /dev/null, its standard output and
// error into files, in a working folder. The result is the exit code, or
// 128 + the signal that ended it; a program still running after the timeout
// is ended by SIGALRM.
int run_program(const std::vector<std::string> &argv, const std::string &workdir,
                const std::string &out_path, const std::string &err_path) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err =
        err_path == out_path ? out : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::chdir(workdir.c_str()) != 0) ::_exit(126);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    ::alarm(kProgramTimeoutSeconds);  // survives exec
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct ProgramOutput {
  int status = -1;
  std::string out;
  std::string err;
};

ProgramOutput run_captured(const std::vector<std::string> &argv) {
  const std::string out = std::string(kScratchDir) + "/stdout";
  const std::string err = std::string(kScratchDir) + "/stderr";
  ProgramOutput result;
  result.status = run_program(argv, "/", out, err);
  result.out = read_text(out);
  result.err = read_text(err);
  return result;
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
// pipe. For checks that leave state in the process which the programs run
// by later checks would inherit (do_syslog's kernel log stream stays open
// across exec).
Findings in_child_process(const std::function<Findings()> &check) {
  Findings findings;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    findings.expect(false, "pipe: " + errno_text(errno));
    return findings;
  }
  t42::UniqueFd reader(ends[0]);
  t42::UniqueFd writer(ends[1]);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = ::fork();
  if (child < 0) {
    findings.expect(false, "fork: " + errno_text(errno));
    return findings;
  }
  if (child == 0) {
    reader.reset();
    const std::string summary = check().summary();
    const char *data = summary.data();
    for (std::size_t left = summary.size(); left > 0;) {
      const ssize_t n = ::write(writer.get(), data, left);
      if (n <= 0) break;
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    std::fflush(stdout);
    ::_exit(0);
  }
  writer.reset();
  std::string summary;
  char buffer[1024];
  for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;) {
    summary.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  findings.expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the check's process failed");
  findings.expect(summary.empty(), summary);
  return findings;
}

class Report {
 public:
  // Runs one check and prints its line, with the time it took.
  void run(const std::string &name, const std::function<Findings()> &check) {
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    const Findings findings = check();
    timespec end{};
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                           static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    std::fflush(stderr);
    if (findings.passed()) {
      ++passed_;
      std::printf("T42CHECK PASS %s (%.1f s)\n", name.c_str(), seconds);
    } else {
      ++failed_;
      std::printf("T42CHECK FAIL %s: %s (%.1f s)\n", name.c_str(), findings.summary().c_str(),
                  seconds);
    }
    std::fflush(stdout);
  }
  [[nodiscard]] int finish() const {
    std::printf("T42CHECK SUMMARY %d passed, %d failed\n", passed_, failed_);
    std::fflush(stdout);
    return failed_ == 0 ? 0 : 1;
  }

 private:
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
  findings.expect_eq(read_text(probe), std::string("x"), "what " + probe + " holds");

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
  std::istringstream modules(read_text("/proc/modules"));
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
  const auto image = read_bytes(module);
  findings.expect(image.has_value() && image->size() > 64, "reading " + module);
  if (!image) return findings;
  findings.expect(!module_listed(name), name + " not loaded before");

  int result = 0;
  std::string err = capture_stderr([&] { result = load_module("/t42unit/no-such-module.ko"); });
  findings.expect_eq(result, -1, "load_module of a missing file");
  findings.expect_eq(err, std::string(), "standard error for a missing file");

  err = capture_stderr([&] { result = load_module(module.c_str()); });
  findings.expect_eq(result, 1, "load_module(" + module + ")");
  findings.expect_eq(err, std::string(), "standard error of a good load");
  findings.expect(module_listed(name), name + " listed in /proc/modules");

  Bytes truncated(image->begin(), image->begin() + static_cast<std::ptrdiff_t>(image->size() / 2));
  Bytes bad_magic = *image;
  bad_magic[1] = 'X';  // "\177ELF" -> "\177XLF"
  Bytes random(65536);
  std::mt19937 generator(42);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same bytes each run
  std::generate(random.begin(), random.end(),
                [&] { return static_cast<unsigned char>(generator() & 0xFFu); });

  const struct {
    const char *what;
    const Bytes &data;
    int error;
  } refused[] = {
      {"the loaded module again", *image, EEXIST},
      {"a copy cut in half", truncated, ENOEXEC},
      // The copy still carries the module's signature, which no longer
      // matches: the kernel refuses it before it looks at the ELF header.
      {"a signed copy with a damaged ELF header", bad_magic, EKEYREJECTED},
      {"random bytes", random, ENOEXEC},
  };
  const std::string copy = std::string(kScratchDir) + "/damaged.ko";
  for (const auto &c : refused) {
    if (!write_bytes(copy, c.data)) {
      findings.expect(false, std::string("writing ") + c.what);
      continue;
    }
    err = capture_stderr([&] { result = load_module(copy.c_str()); });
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

// The narration of an extraction up to the opened key and envelope, as the
// package's own header and blocks predict it.
std::vector<std::string> expected_narration(const Bytes &package) {
  const auto field = [&package](std::size_t at, std::size_t size) {
    return pkg::load_le(&package.at(at), size);
  };
  const std::size_t len = field(pkg::kLenAt, pkg::kLenSize);
  return {
      "Found magic T4V",
      "Found ver " + std::to_string(field(pkg::kVerAt, pkg::kVerSize)),
      "Filesize " +
          std::to_string(static_cast<std::int32_t>(field(pkg::kFilesizeAt, pkg::kFilesizeSize))),
      "Offset " + std::to_string(field(pkg::kOffsetAt, pkg::kOffsetSize)),
      "len " + std::to_string(len),
      "Private key loaded OK",
      "iv: " + hex_upper(&package.at(pkg::iv_offset(len)), pkg::kIvSize),
      "key: " + hex_upper(&package.at(pkg::session_key_offset(len)), pkg::kSessionKeySize),
  };
}

std::string joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const auto &line : lines) text += line + "\n";
  return text;
}

std::string md5sum_of(const std::string &path) {
  const auto result = run_captured({"/bin/sh", "-c", "md5sum " + path});
  return result.out.substr(0, 32);
}

// Places a package where the unpacker looks for it, runs the unpacker as the
// unit does (no arguments), and returns what it printed.
ProgramOutput run_unpacker(const std::optional<Bytes> &package, Findings &findings) {
  ::unlink(UPDATER_PAYLOAD_PATH);
  ::unlink(UPDATER_PACKAGE_PATH);
  if (package) {
    findings.expect(write_bytes(UPDATER_PACKAGE_PATH, *package),
                    std::string("writing ") + UPDATER_PACKAGE_PATH);
  }
  return run_captured({std::string(kProgramDir) + "/updater_t42vane"});
}

Findings check_unpacker_success(const std::string &fixtures) {
  Findings findings;
  const auto package = read_bytes(fixtures + "/package.dat");
  const auto payload = read_bytes(fixtures + "/payload.tar");
  findings.expect(package && payload, "reading the fixtures");
  if (!package || !payload) return findings;

  const auto run = run_unpacker(package, findings);
  auto narration = expected_narration(*package);
  narration.push_back("EVP_OpenFinal OK with " + std::to_string(payload->size() % 16) + " bytes");
  findings.expect_eq(run.out, joined(narration), "the narration");
  findings.expect_eq(run.err, std::string(), "standard error");
  findings.expect(!path_exists(UPDATER_PACKAGE_PATH), "the package is deleted");
  const auto extracted = read_bytes(UPDATER_PAYLOAD_PATH);
  findings.expect(extracted.has_value(), "the payload exists");
  findings.expect_eq(extracted.value_or(Bytes()).size(), payload->size(), "payload size");
  findings.expect(extracted == payload, "the payload equals the packed archive byte for byte");
  findings.expect_eq(md5sum_of(UPDATER_PAYLOAD_PATH),
                     read_text(fixtures + "/payload.md5").substr(0, 32), "md5sum of the payload");
  ::unlink(UPDATER_PAYLOAD_PATH);
  return findings;
}

Findings check_unpacker_truncated(const std::string &fixtures) {
  Findings findings;
  const auto package = read_bytes(fixtures + "/truncated.dat");
  findings.expect(package.has_value(), "reading the truncated package");
  if (!package) return findings;

  const auto run = run_unpacker(package, findings);
  auto narration = expected_narration(*package);
  narration.emplace_back("Error in OpenFinal");
  findings.expect_eq(run.out, joined(narration), "the narration");
  findings.expect(!path_exists(UPDATER_PACKAGE_PATH), "the package is deleted");
  findings.expect(!path_exists(UPDATER_PAYLOAD_PATH), "no payload is left");
  return findings;
}

Findings check_unpacker_no_package() {
  Findings findings;
  const auto run = run_unpacker(std::nullopt, findings);
  findings.expect_eq(run.out, std::string("Error opening input file\n"), "the narration");
  findings.expect(!path_exists(UPDATER_PAYLOAD_PATH), "no payload is created");
  return findings;
}

Findings check_modeltag() {
  Findings findings;
  const auto run = run_captured({std::string(kProgramDir) + "/modeltag"});
  findings.expect_eq(run.out, std::string("@T42VANE@\n"), "standard output");
  findings.expect_eq(run.err, std::string(), "standard error");
  return findings;
}

// ---- The armhf test programs ------------------------------------------------------

// One test program of the build, run whole in its working folder. Its log
// stays on /data; on failure the failing cases and the log's end are shown.
Findings check_test_program(const std::string &program, const std::string &workdir) {
  Findings findings;
  const std::string name = program.substr(program.find_last_of('/') + 1);
  const std::string log = std::string(kScratchDir) + "/" + name + ".log";
  const int status = run_program({program}, workdir, log, log);
  const auto lines = split_lines(read_text(log));
  const bool passed_line = std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
    return line.rfind("[  PASSED  ]", 0) == 0;
  });
  findings.expect_eq(status, 0, "exit status");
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
};

std::optional<Arguments> parse_arguments(int argc, char **argv) {
  std::map<std::string, std::string> values;
  for (int i = 1; i + 1 < argc; i += 2) values[argv[i]] = argv[i + 1];
  if (argc != 5 || !values.contains("--module") || !values.contains("--fixtures")) {
    return std::nullopt;
  }
  return Arguments{values["--module"], values["--fixtures"]};
}

}  // namespace

int main(int argc, char **argv) {
  const auto arguments = parse_arguments(argc, argv);
  if (!arguments) {
    std::fputs("usage: t42_unit_checks --module MODULE.ko --fixtures DIR\n", stderr);
    return 2;
  }
  if (!on_the_unit()) {
    std::fprintf(stderr,
                 "t42_unit_checks: refusing to run: no \"%s\" on the kernel command line "
                 "(it remounts / and /data and loads kernel modules)\n",
                 kUnitMarker);
    return 2;
  }
  ::mkdir(kScratchDir, 0755);

  Report report;
  const Arguments &args = *arguments;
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
  report.run("modeltag", check_modeltag);

  std::ifstream programs(args.fixtures + "/gtests");
  for (std::string program, workdir; programs >> program >> workdir;) {
    report.run("gtest:" + program.substr(program.find_last_of('/') + 1),
               [&] { return check_test_program(program, workdir); });
  }
  return report.finish();
}
