// Helpers shared by the test programs: scratch folders, whole-file I/O,
// captured standard streams and RSA test keys made once per process.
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
// As run_process for a program built by this project: in a cross build it
// runs through the emulator (qemu-arm), since the host has no binfmt entry.
ProcessResult run_target_program(const std::vector<std::string> &argv,
                                 const std::string &stdin_path = "/dev/null");

// A 2048-bit RSA key pair made once per test process. index 0 and 1 give two
// independent pairs. The key stays owned by the helper.
EVP_PKEY *test_key(int index = 0);
// The private key as PEM text, encrypted with AES-256-CBC under passphrase
// (unencrypted PKCS#8 when passphrase is empty).
std::string private_pem(EVP_PKEY *key, const std::string &passphrase);
std::string public_pem(EVP_PKEY *key);

}  // namespace t42::test
