/*
 * Gives tests their files, captured output, child processes and keys. Children come in two forms:
 * run_process executes a program whose output lands in temporary files, while run_in_child runs a
 * function in a fork and gets its text through a pipe. in_private_mount_namespace builds on the
 * second and sends a ChildReport as that text, behind one marker byte. Failures to read, write,
 * fork or make a key throw std::runtime_error, except that run_in_child returns pipe and fork
 * errors in its outcome.
 */
#include "test_support.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>

#include "crypto/ossl.h"
#include "support/file_io.h"
#include "support/resource.h"

namespace t42::test {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  const char *base = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so this string must be writable and afterwards holds the
  // real path. An empty TMPDIR counts as unset.
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/t42test.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Folders made read-only by a test must still go.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory follows links, so without the second test a link to a folder outside would have
    // that folder's permissions changed. The iterator enters a folder only on the next increment,
    // after its permissions were added.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

std::string ScratchDir::file(const std::string &name) const { return path_ + "/" + name; }

Bytes read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string &path) {
  const Bytes data = read_file(path);
  return std::string(data.begin(), data.end());
}

void write_file(const std::string &path, const void *data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void write_file(const std::string &path, const Bytes &data) {
  write_file(path, data.data(), data.size());
}

void write_file(const std::string &path, const std::string &text) {
  write_file(path, text.data(), text.size());
}

// lstat looks at the entry itself, so a dangling symbolic link exists. Any lstat error counts as
// absent.
bool exists(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Bytes random_bytes(std::size_t size, unsigned seed) {
  // The standard fixes this generator's output, so a seed gives the same bytes on every platform;
  // each byte is the top eight bits of one 32-bit number.
  std::mt19937 gen(seed);
  Bytes data(size);
  for (auto &byte : data) byte = static_cast<unsigned char>(gen() >> 24);
  return data;
}

std::string hex(const unsigned char *data, std::size_t size) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text += kHexDigits[data[i] >> 4];
    text += kHexDigits[data[i] & 0xF];
  }
  return text;
}

namespace {

// Redirects one descriptor into an anonymous temporary file for its lifetime.
class Redirect {
 public:
  explicit Redirect(int fd) : fd_(fd), saved_(::dup(fd)), file_(std::tmpfile()) {
    // Throwing before dup2 leaves the descriptor untouched, which matters because the destructor
    // does not run for a half-built object.
    if (!saved_ || !file_) throw std::runtime_error("cannot redirect");
    ::dup2(::fileno(file_.get()), fd_);
  }
  ~Redirect() { ::dup2(saved_.get(), fd_); }
  Redirect(const Redirect &) = delete;
  Redirect &operator=(const Redirect &) = delete;

  std::string text() {
    std::string result;
    // file_ and the redirected descriptor share one file offset, which the writes left at the end.
    // Flush the C stream before calling this, or its buffered text is missing.
    std::rewind(file_.get());
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_.get())) > 0) result.append(buf, n);
    return result;
  }

 private:
  int fd_;
  UniqueFd saved_;
  FilePtr file_;
};

}  // namespace

Captured capture(const std::function<void()> &fn) {
  // Text buffered earlier belongs to the real streams and must leave before the descriptors
  // change.
  std::fflush(stdout);
  std::fflush(stderr);
  Captured result;
  {
    Redirect out(STDOUT_FILENO);
    Redirect err(STDERR_FILENO);
    fn();
    // These flushes must come before text() reads the files and before the destructors restore the
    // descriptors. If fn throws, the destructors still restore both.
    std::fflush(stdout);
    std::fflush(stderr);
    result.out = out.text();
    result.err = err.text();
  }
  return result;
}

ProcessResult run_process(const std::vector<std::string> &argv, const std::string &stdin_path) {
  ProcessResult result;
  FilePtr out(std::tmpfile());
  FilePtr err(std::tmpfile());
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int in_fd = ::open(stdin_path.c_str(), O_RDONLY);
    if (in_fd < 0) {
      // The output descriptors are not redirected yet, so this message goes to the caller's
      // standard error, whereas a failed execv is reported in result.err. Both end with status
      // 127.
      std::perror(stdin_path.c_str());
      ::_exit(127);
    }
    ::dup2(in_fd, STDIN_FILENO);
    ::dup2(::fileno(out.get()), STDOUT_FILENO);
    ::dup2(::fileno(err.get()), STDERR_FILENO);
    // The pointers refer to argv's own strings, and execv needs the closing null. It does not
    // search PATH, so argv must not be empty and its first element must be a usable path.
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::perror("execv");
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Reading only after the wait cannot deadlock, since a file, unlike a pipe, never fills up
  // waiting for a reader. The child's writes moved the shared offset, hence the rewind.
  for (auto [file, text] : {std::pair{out.get(), &result.out}, std::pair{err.get(), &result.err}}) {
    std::rewind(file);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text->append(buf, n);
  }
  return result;
}

std::vector<std::string> target_program_argv(const std::vector<std::string> &argv) {
  std::vector<std::string> full;
  static constexpr char kEmulator[] = T42_TEST_EMULATOR;  // ';'-separated, empty natively
  const std::string emulator = kEmulator;
  std::size_t start = 0;
  while (start < emulator.size()) {
    const std::size_t end = std::min(emulator.find(';', start), emulator.size());
    // Empty pieces are dropped: "emu;;-x" with argv {"prog"} gives {"emu", "-x", "prog"}.
    if (end > start) full.push_back(emulator.substr(start, end - start));
    start = end + 1;
  }
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

ProcessResult run_target_program(const std::vector<std::string> &argv,
                                 const std::string &stdin_path) {
  return run_process(target_program_argv(argv), stdin_path);
}

void ChildReport::check(bool ok, const std::string &what) {
  if (!ok) text_ += what + "\n";
}

void ChildReport::expect_eq(long actual, long expected, const std::string &what) {
  check(actual == expected,
        what + ": got " + std::to_string(actual) + ", expected " + std::to_string(expected));
}

void ChildReport::expect_ok(int result, const char *call) {
  // Saved first, because building the message may change errno. Call this straight after the
  // system call.
  const int error = errno;
  check(result == 0, std::string(call) + ": " + std::strerror(error));
}

void ChildReport::skip(const std::string &reason) {
  // After a failure the reason becomes one more line and skipped_ stays false, so the failure
  // still counts.
  if (text_.empty()) {
    skipped_ = true;
    text_ = reason;
  } else {
    text_ += "then skipped: " + reason + "\n";
  }
}

std::string errno_text(const std::string &call) { return call + ": " + std::strerror(errno); }

bool in_own_mount_namespace() {
  const auto namespace_of = [](const std::string &process) {
    std::array<char, 64> link{};
    // The link's text holds the namespace's inode number, as in "mnt:[4026531841]", so equal texts
    // mean the same namespace. readlink adds no NUL, so its count sets the length.
    const ssize_t got =
        ::readlink(("/proc/" + process + "/ns/mnt").c_str(), link.data(), link.size() - 1);
    return got > 0 ? std::string(link.data(), static_cast<std::size_t>(got)) : std::string();
  };
  const std::string own = namespace_of("self");
  const std::string parent = namespace_of(std::to_string(::getppid()));
  return !own.empty() && !parent.empty() && own != parent;
}

ChildOutcome run_in_child(const std::function<std::string()> &body) {
  int fds[2];
  // Close-on-exec keeps programs started by body from holding the write end open, which would
  // delay the parent's end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {errno_text("pipe2"), {}, false};
  UniqueFd from_child(fds[0]);
  UniqueFd to_parent(fds[1]);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return {errno_text("fork"), {}, false};
  if (pid == 0) {
    from_child.reset();
    int status = 0;
    std::string text;
    // Nothing may escape from here: the child would otherwise unwind into the caller's code and
    // carry on as a second test process.
    try {
      text = body();
    } catch (const std::exception &e) {
      text = std::string("exception: ") + e.what();
      status = 1;
    } catch (...) {
      text = "exception";
      status = 1;
    }
    // A parent that stopped reading loses the text; the status still tells.
    (void)write_all(to_parent.get(), text.data(), text.size());
    std::fflush(nullptr);
    ::_exit(status);
  }
  // The parent must give up its write end before reading, or the pipe never reaches its end.
  // Reading comes before waitpid because a child with more text than the pipe holds blocks until
  // someone reads.
  to_parent.reset();
  ChildOutcome outcome;
  (void)read_to_end(from_child.get(), outcome.text);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return outcome;
}

ChildResult in_private_mount_namespace(const std::function<void(ChildReport &)> &body) {
  // The child's verdict: one byte (skipped or not), then its text.
  const ChildOutcome child = run_in_child([&] {
    ChildReport report;
    // The order matters: leave the namespace, prove it, then make all mounts private. A new
    // namespace starts as a copy whose shared mounts still propagate, so mounting before the last
    // step could reach the machine.
    if (::unshare(CLONE_NEWNS) != 0) {
      report.skip("no private mount namespace here (" + errno_text("unshare") + ")");
    } else if (!in_own_mount_namespace()) {
      report.check(false, "not in a mount namespace of its own: nothing mounted");
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      report.skip("mounts cannot be made private here (" + errno_text("mount") + ")");
    } else {
      // Caught here rather than in run_in_child, which would replace the failures already
      // collected with the exception's message.
      try {
        body(report);
      } catch (const std::exception &e) {
        report.check(false, std::string("exception: ") + e.what());
      }
    }
    // A child with nothing to report still sends "-", so an empty verdict means that it ended
    // before reporting.
    return (report.skipped() ? "S" : "-") + report.text();
  });
  if (!child.error.empty()) return {false, child.error};
  const std::string &verdict = child.text;
  ChildResult result;
  result.skipped = verdict.rfind('S', 0) == 0;
  result.text = verdict.empty() ? std::string() : verdict.substr(1);
  // A bad exit overrides a skip, so a crash after skip() still shows as a failure, with the text
  // received so far kept.
  if (!child.clean || verdict.empty()) {
    result.skipped = false;
    result.text += "the child did not exit cleanly\n";
  }
  return result;
}

namespace {

std::string bio_text(BIO *bio) {
  char *data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before the caller frees it.
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

EVP_PKEY *test_key(int index) {
  static ossl::PkeyPtr keys[2];
  // Any index other than 0 selects the second key. Each is generated on first use, and a failed
  // generation leaves the slot empty for the next call to retry.
  auto &key = keys[index == 0 ? 0 : 1];
  if (!key) {
    key.reset(EVP_RSA_gen(2048));
    if (!key) throw std::runtime_error("RSA key generation failed");
  }
  return key.get();
}

std::string private_pem(EVP_PKEY *key, const std::string &passphrase) {
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  // A null cipher makes OpenSSL write the key unencrypted and ignore the passphrase arguments.
  const EVP_CIPHER *cipher = passphrase.empty() ? nullptr : EVP_aes_256_cbc();
  if (PEM_write_bio_PrivateKey(bio.get(), key, cipher,
                               reinterpret_cast<const unsigned char *>(passphrase.data()),
                               static_cast<int>(passphrase.size()), nullptr, nullptr) != 1) {
    throw std::runtime_error("PEM_write_bio_PrivateKey failed");
  }
  return bio_text(bio.get());
}

std::string public_pem(EVP_PKEY *key) {
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PUBKEY(bio.get(), key) != 1)
    throw std::runtime_error("PEM_write_bio_PUBKEY failed");
  return bio_text(bio.get());
}

}  // namespace t42::test
