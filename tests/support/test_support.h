// Helpers shared by the test programs: scratch folders, whole-file I/O,
// captured standard streams, child processes (in a private mount namespace
// too) and RSA test keys made once per process.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace t42::test {

using Bytes = std::vector<unsigned char>;

// A fresh folder under $TMPDIR (or /tmp), removed with all it holds.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  [[nodiscard]] const std::string &path() const { return path_; }
  // path() + "/" + name
  [[nodiscard]] std::string file(const std::string &name) const;

 private:
  std::string path_;
};

Bytes read_file(const std::string &path);
std::string read_text(const std::string &path);
void write_file(const std::string &path, const void *data, std::size_t size);
void write_file(const std::string &path, const Bytes &data);
void write_file(const std::string &path, const std::string &text);
bool exists(const std::string &path);

// Deterministic pseudo-random bytes (seeded), for payloads of any size.
Bytes random_bytes(std::size_t size, unsigned seed = 1);

// Hex text of a buffer, for readable failure messages.
std::string hex(const unsigned char *data, std::size_t size);
inline std::string hex(const Bytes &data) { return hex(data.data(), data.size()); }

// What a piece of code wrote to standard output and standard error (both the
// C streams and the descriptors, so children's output is caught as well).
struct Captured {
  std::string out;
  std::string err;
};
Captured capture(const std::function<void()> &fn);

// The result of a child process run through the shell.
struct ProcessResult {
  int status = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
};
// Runs argv (no shell) with standard input from stdin_path; waits for it.
ProcessResult run_process(const std::vector<std::string> &argv,
                          const std::string &stdin_path = "/dev/null");
// The command line that starts a program built by this project: in a cross
// build it runs through the emulator (qemu-arm), since the host has no binfmt
// entry.
std::vector<std::string> target_program_argv(const std::vector<std::string> &argv);
// As run_process for a program built by this project (target_program_argv).
ProcessResult run_target_program(const std::vector<std::string> &argv,
                                 const std::string &stdin_path = "/dev/null");

// What a forked child found wrong, one line per failed check, for the parent
// to assert on (a child's own gtest failures would never reach it).
class ChildReport {
 public:
  void check(bool ok, const std::string &what);
  void expect_eq(long actual, long expected, const std::string &what);
  // A system call's result: 0 expected, else its error is reported.
  void expect_ok(int result, const char *call);
  // The machine cannot give the child what it needs; counts as a skip only
  // when nothing has failed before it.
  void skip(const std::string &reason);
  [[nodiscard]] const std::string &text() const { return text_; }
  [[nodiscard]] bool skipped() const { return skipped_; }

 private:
  std::string text_;
  bool skipped_ = false;
};

struct ChildResult {
  bool skipped = false;  // text then holds the reason
  std::string text;      // empty when every check passed
};

// What a forked child handed back to its parent (run_in_child).
struct ChildOutcome {
  std::string error;   // why no child ran (pipe or fork failed); empty when one did
  std::string text;    // what the child's body returned
  bool clean = false;  // the child exited with status 0
};

// Runs body in a forked child and hands the text that it returns back
// through a pipe; the parent only reads and waits. The C streams are flushed
// before the fork and in the child before it ends, so that nothing is written
// twice or lost. An exception out of body ends the child with status 1 and
// its message as the text. The one fork, pipe and wait of the test helpers.
ChildOutcome run_in_child(const std::function<std::string()> &body);

// Whether this process's mount namespace and its parent's can both be read
// and differ: what a process proves before it mounts anything.
bool in_own_mount_namespace();

// Runs body in a forked child inside a new mount namespace whose mounts are
// private, so that mounts made there never reach the machine, and returns the
// child's report. The parent only waits. A machine without private mount
// namespaces gives a skip; a child that cannot prove that it left its
// parent's namespace fails without running body (nothing is mounted). Use it as
//   const auto result = t42::test::in_private_mount_namespace([&](ChildReport &r) {...});
//   if (result.skipped) GTEST_SKIP() << result.text;
//   EXPECT_EQ(result.text, "");
ChildResult in_private_mount_namespace(const std::function<void(ChildReport &)> &body);

// "call: error text" for the current errno.
std::string errno_text(const std::string &call);

// A 2048-bit RSA key pair made once per test process. index 0 and 1 give two
// independent pairs. The key stays owned by the helper.
EVP_PKEY *test_key(int index = 0);
// The private key as PEM text, encrypted with AES-256-CBC under passphrase
// (unencrypted PKCS#8 when passphrase is empty).
std::string private_pem(EVP_PKEY *key, const std::string &passphrase);
std::string public_pem(EVP_PKEY *key);

}  // namespace t42::test
