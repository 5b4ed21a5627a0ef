// t42tool encrypt / decrypt: the toolkit's whole-file AES-256-CBC.
#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <t42/crypto.h>
#include "commands.h"
#include "options.h"
#include "secrets.h"

namespace t42::tool {
namespace {

// One byte is written as two hex digits, so the 32 key bytes of AES-256 take 64 digits.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kKeyHexDigits = 2 * kKeyBytes;
// A key file is tiny; reading a little more than the largest form tells a
// wrong file from a key.
constexpr std::size_t kKeyFileLimit = kKeyHexDigits + 16;

// A printf format: run fills the first %s with the command's name and the second with its summary.
// A literal percent sign added to this text would have to be doubled.
constexpr const char *kUsage =
    "usage: t42tool %s (--key HEX64 | --key-file FILE) --in FILE --out FILE\n"
    "\n"
    "%s\n"
    "The file is one AES-256-CBC stream with a zero IV and PKCS#7 padding; the\n"
    "ciphertext carries nothing else (no header, IV or length), so it is what\n"
    "openssl enc -aes-256-cbc -nosalt -K KEY -iv 0 writes.\n"
    "\n"
    "  --key HEX64      the 256-bit key as 64 hex digits (never printed; other\n"
    "                   users can see a command line until it is read: prefer\n"
    "                   --key-file)\n"
    "  --key-file FILE  a file holding the key: exactly 32 raw bytes, or 64 hex\n"
    "                   digits optionally followed by a line break\n"
    "  --in FILE        the file to read\n"
    "  --out FILE       the file to write (created, or emptied first)\n"
    "  --help           show this text\n"
    "\n"
    "A failure after both files are open leaves the output file incomplete.\n\n";

// The key, wiped when it goes out of scope.
class Key {
 public:
  // Copying is disabled below, so a Key can't leave behind a second array of key bytes.
  Key() = default;
  Key(const Key &) = delete;
  Key &operator=(const Key &) = delete;
  // OPENSSL_cleanse is used because the compiler may drop an ordinary memset on an object that is
  // about to die.
  ~Key() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  [[nodiscard]] const unsigned char *data() const { return bytes_.data(); }

  // Takes exactly 64 digits, two per byte with the high half first: "4f" gives 4 << 4 | 15 = 79. A
  // bad digit stops the loop with the earlier bytes already stored, so after false the key must
  // not be used; both callers give up then.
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

  // raw must point to at least 32 readable bytes; read_key_file checks the size before it calls
  // this.
  void set_raw(const unsigned char *raw) { std::memcpy(bytes_.data(), raw, kKeyBytes); }

 private:
  // Accepts both letter cases, so 'b' and 'B' both give 11. The -1 lies outside 0..15 and can't be
  // mistaken for a digit.
  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::array<unsigned char, kKeyBytes> bytes_{};
};

// Reads the key file: 32 bytes are the raw key, anything else must be 64 hex
// digits with at most trailing blanks. Throws an Error whose message never
// shows the file's content.
void read_key_file(const std::string &path, Key &key) {
  SecretString content;
  read_secret_file("key file", path, kKeyFileLimit, content);
  std::string_view text = content.str();
  // The length is tested before blanks are trimmed, because a raw key may itself end in a byte
  // such as 0x0A. A file of 32 bytes is therefore taken as raw even if it holds nothing but hex
  // digits.
  if (text.size() == kKeyBytes) {
    key.set_raw(reinterpret_cast<const unsigned char *>(text.data()));
    return;
  }
  while (!text.empty() && std::strchr(" \t\r\n", text.back()) != nullptr) text.remove_suffix(1);
  if (!key.set_from_hex(text)) {
    t42::fail(EINVAL, "key file " + path + " holds neither 32 raw bytes nor 64 hex digits");
  }
}

// The common path of both commands, which differ in the cipher function and the texts passed in.
// Usage mistakes return before any key or data file is opened.
int run(const char *command, int (*cipher)(const unsigned char *, const char *, const char *),
        const char *summary, int argc, char **argv) {
  // --key stands in two sets: the first makes the parser accept it with a value, the last sends
  // that value to the secrets and wipes it from argv.
  const OptionSpec accepted{{"--key", "--key-file", "--in", "--out"}, {"--help"}, {"--key"}};
  const auto options = Options::parse(command, argc, argv, accepted);
  if (!options) return kExitUsage;
  if (options->has("--help")) {
    std::printf(kUsage, command, summary);
    std::fputs(kExitStatusHelp, stdout);
    return kExitOk;
  }
  if (!options->positional().empty()) {
    return usage_error(command, "takes only options, no other arguments");
  }
  const auto in = options->get("--in");
  const auto out = options->get("--out");
  if (!in || !out) return usage_error(command, "--in and --out are required");
  // The two answers are equal when both options are given and when neither is, so one comparison
  // rejects both cases.
  if (options->has("--key") == options->has("--key-file")) {
    return usage_error(command, "give the key with exactly one of --key and --key-file");
  }

  Key key;
  if (const SecretString *hex = options->secret("--key")) {
    if (!key.set_from_hex(hex->str()))
      return usage_error(command, "--key needs exactly 64 hex digits");
  } else {
    // The optional can be dereferenced unchecked: without --key, the test above has already made
    // sure that --key-file is present.
    read_key_file(*options->get("--key-file"), key);
  }

  switch (cipher(key.data(), in->c_str(), out->c_str())) {
    case 1:
      return kExitOk;
    case -1:
      // The result -1 doesn't tell which of the two files failed to open, so the message names
      // both.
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
