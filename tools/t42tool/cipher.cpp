// t42tool encrypt / decrypt: the toolkit's whole-file AES-256-CBC.
#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "commands.h"
#include "crypto.h"
#include "options.h"
#include "resource.h"

namespace t42::tool {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kKeyHexDigits = 2 * kKeyBytes;
// A key file is tiny; reading a little more than the largest form tells a
// wrong file from a key.
constexpr std::size_t kKeyFileLimit = kKeyHexDigits + 16;

constexpr const char *kUsage =
    "usage: t42tool %s (--key HEX64 | --key-file FILE) --in FILE --out FILE\n"
    "\n"
    "%s\n"
    "The file is one AES-256-CBC stream with a zero IV and PKCS#7 padding; the\n"
    "ciphertext carries nothing else (no header, IV or length), so it is what\n"
    "openssl enc -aes-256-cbc -nosalt -K KEY -iv 0 writes.\n"
    "\n"
    "  --key HEX64      the 256-bit key as 64 hex digits (other users can see a\n"
    "                   command line: prefer --key-file)\n"
    "  --key-file FILE  a file holding the key: exactly 32 raw bytes, or 64 hex\n"
    "                   digits optionally followed by a line break\n"
    "  --in FILE        the file to read\n"
    "  --out FILE       the file to write (created, or emptied first)\n"
    "\n"
    "Exit status 0 on success, 1 on any failure; the output is then incomplete.\n";

// The key, wiped when it goes out of scope.
class Key {
 public:
  Key() = default;
  Key(const Key &) = delete;
  Key &operator=(const Key &) = delete;
  ~Key() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  [[nodiscard]] const unsigned char *data() const { return bytes_.data(); }

  bool set_from_hex(std::string_view text) {
    if (text.size() != kKeyHexDigits) return false;
    for (std::size_t i = 0; i < kKeyBytes; ++i) {
      const int high = hex_value(text[2 * i]);
      const int low = hex_value(text[2 * i + 1]);
      if (high < 0 || low < 0) return false;
      bytes_[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
  }

  void set_raw(const unsigned char *raw) { std::memcpy(bytes_.data(), raw, kKeyBytes); }

 private:
  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::array<unsigned char, kKeyBytes> bytes_{};
};

// Reads the key file: 32 bytes are the raw key, anything else must be 64 hex
// digits with at most trailing blanks. Empty string on success, else the
// message (which never shows the file's content).
std::string read_key_file(const std::string &path, Key &key) {
  const FilePtr file(std::fopen(path.c_str(), "rbe"));
  if (!file) return "cannot open key file " + path + ": " + std::strerror(errno);
  std::array<unsigned char, kKeyFileLimit + 1> content{};
  const std::size_t size = std::fread(content.data(), 1, content.size(), file.get());
  const bool read_failed = std::ferror(file.get()) != 0;
  std::string error;
  if (read_failed) {
    error = "cannot read key file " + path;
  } else if (size == kKeyBytes) {
    key.set_raw(content.data());
  } else {
    std::size_t end = size;
    while (end > 0 && std::strchr(" \t\r\n", content[end - 1]) != nullptr) --end;
    if (!key.set_from_hex(std::string_view(reinterpret_cast<const char *>(content.data()), end))) {
      error = "key file " + path + " holds neither 32 raw bytes nor 64 hex digits";
    }
  }
  OPENSSL_cleanse(content.data(), content.size());
  return error;
}

int run(const char *command, int (*cipher)(const unsigned char *, const char *, const char *),
        const char *summary, int argc, char **argv) {
  const OptionSpec accepted{{"--key", "--key-file", "--in", "--out"}, {"--help"}};
  const auto options = Options::parse(command, argc, argv, accepted);
  if (!options) return 1;
  if (options->has("--help")) {
    std::printf(kUsage, command, summary);
    return 0;
  }
  if (!options->positional().empty()) {
    return fail(command, "unexpected argument " + options->positional().front() + " (see --help)");
  }
  const auto in = options->get("--in");
  const auto out = options->get("--out");
  if (!in || !out) return fail(command, "--in and --out are required (see --help)");
  if (options->has("--key") == options->has("--key-file")) {
    return fail(command, "give the key with exactly one of --key and --key-file");
  }

  Key key;
  if (const auto hex = options->get("--key")) {
    if (!key.set_from_hex(*hex)) return fail(command, "--key needs exactly 64 hex digits");
  } else if (const std::string error = read_key_file(*options->get("--key-file"), key);
             !error.empty()) {
    return fail(command, error);
  }

  switch (cipher(key.data(), in->c_str(), out->c_str())) {
    case 1:
      return 0;
    case -1:
      return fail(command, "cannot open " + *in + " or " + *out);
    default:
      return fail(command, "failed; " + *out + " is incomplete");
  }
}

}  // namespace

int cmd_encrypt(int argc, char **argv) {
  return run("encrypt", encrypt_file, "Encrypts a file under a 256-bit key.", argc, argv);
}

int cmd_decrypt(int argc, char **argv) {
  return run("decrypt", decrypt_file,
             "Decrypts a file written by t42tool encrypt under the same key.", argc, argv);
}

}  // namespace t42::tool
