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
#include "secret_input.h"

namespace t42::tool {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kKeyHexDigits = 2 * kKeyBytes;
// A key file is tiny; reading a little more than the largest form tells a
// wrong file from a key.
constexpr std::size_t kKeyFileLimit = kKeyHexDigits + 16;

// The key, wiped when it goes out of scope.
class Key {
 public:
  // Copying is disabled so that the key bytes stay in one array, the one the destructor wipes.
  Key() = default;
  Key(const Key &) = delete;
  Key &operator=(const Key &) = delete;
  // A plain memset on an object about to die may be dropped by the optimiser; OPENSSL_cleanse is
  // made to stay.
  ~Key() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  // Points at 32 bytes without a terminator, valid only as long as this Key lives.
  [[nodiscard]] const unsigned char *data() const { return bytes_.data(); }

  // The length is checked first, which keeps 2 * i + 1 within the text. On a bad digit the bytes
  // before it have already been replaced, so after false the key must not be used.
  bool set_from_hex(std::string_view text) {
    if (text.size() != kKeyHexDigits) return false;
    for (std::size_t i = 0; i < kKeyBytes; ++i) {
      const int high = hex_value(text[2 * i]);
      const int low = hex_value(text[2 * i + 1]);
      if (high < 0 || low < 0) return false;
      // The shift binds tighter than the or: "a7" gives 10 << 4 | 7 = 167.
      bytes_[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
  }

  // raw must point to at least kKeyBytes readable bytes; no length is passed to check.
  void set_raw(const unsigned char *raw) { std::memcpy(bytes_.data(), raw, kKeyBytes); }

 private:
  // Returns -1 for a character that is no hex digit, which the caller must test before shifting.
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
  // text below is a view into content, so content has to outlive its last use.
  SecretString content;
  read_secret_file("key file", path, kKeyFileLimit, content);
  std::string_view text = content.str();
  // The raw form is tested before blanks are trimmed, because a raw key may end in a byte such as
  // 0x0A that belongs to it. It also means that a file of exactly 32 hex characters is taken as
  // raw bytes, not as half a hex key.
  if (text.size() == kKeyBytes) {
    key.set_raw(reinterpret_cast<const unsigned char *>(text.data()));
    return;
  }
  while (!text.empty() && std::strchr(" \t\r\n", text.back()) != nullptr) text.remove_suffix(1);
  if (!key.set_from_hex(text)) {
    t42::fail(EINVAL, "key file " + path + " holds neither 32 raw bytes nor 64 hex digits");
  }
}

// Shared body of both commands; cipher does the work on a key and two paths and reports through
// its int result.
int run(const char *name, int (*cipher)(const unsigned char *, const char *, const char *),
        const Options &options) {
  // Living in this scope, the key is wiped on every return below and also when read_key_file
  // throws.
  Key key;
  if (const SecretString *hex = options.secret("--key")) {
    if (!key.set_from_hex(hex->str()))
      return usage_error(name, "--key needs exactly 64 hex digits");
  } else {
    // The values of --key-file, --in and --out are dereferenced without a test, so kRules must
    // have been checked before this runs.
    read_key_file(*options.get("--key-file"), key);
  }

  const std::string in = *options.get("--in");
  const std::string out = *options.get("--out");
  // 1 is success. -1 does not say which of the two files could not be opened, so the message names
  // both. Other results mean that work had begun, and the output is reported as incomplete.
  switch (cipher(key.data(), in.c_str(), out.c_str())) {
    case 1:
      return kExitOk;
    case -1:
      return report_failure(name, "cannot open " + in + " or " + out);
    default:
      return report_failure(name, "failed; " + out + " is incomplete");
  }
}

int encrypt(const char *name, const Options &options) { return run(name, encrypt_file, options); }
int decrypt(const char *name, const Options &options) { return run(name, decrypt_file, options); }

// Only --key carries the secret itself and is marked so, which matches its being fetched through
// options.secret() in run.
constexpr Option kOptions[] = {
    {.name = "--key",
     .value = "HEX64",
     .kind = ValueKind::kText,
     .help = "the 256-bit key as 64 hex digits (never printed; other\n"
             "users can see a command line until it is read: prefer\n"
             "--key-file)",
     .secret = true},
    {.name = "--key-file",
     .value = "FILE",
     .kind = ValueKind::kFile,
     .help = "a file holding the key: exactly 32 raw bytes, or 64 hex\n"
             "digits optionally followed by a line break"},
    {.name = "--in", .value = "FILE", .kind = ValueKind::kFile, .help = "the file to read"},
    {.name = "--out",
     .value = "FILE",
     .kind = ValueKind::kFile,
     .help = "the file to write (created, or emptied first)"},
};

// The order matters, as check_rules reports just the first broken rule: a stray argument is named
// before a missing option. The key rule sets no separate text for too many, so its message has to
// suit both no key and two.
constexpr Rule kRules[] = {
    {.kind = Rule::Kind::kOperands, .message = "takes only options, no other arguments"},
    {.kind = Rule::Kind::kGiven,
     .options = {"--in", "--out"},
     .message = "--in and --out are required"},
    {.kind = Rule::Kind::kExactlyOne,
     .options = {"--key", "--key-file"},
     .message = "give the key with exactly one of --key and --key-file"},
};

// encrypt and decrypt differ in their name, their summaries and their work.
constexpr Command cipher_command(std::string_view name, std::string_view summary,
                                 std::string_view about,
                                 int (*work)(const char *, const Options &)) {
  // The help column of 19 is the smallest that keeps "  --key-file FILE" on one line with its
  // help: 2 + 10 + 1 + 4 = 17 characters and two blanks. A longer option needs a larger column or
  // its help moves to the next line.
  return {
      .name = name,
      .summary = summary,
      .synopsis = "(--key HEX64 | --key-file FILE) --in FILE --out FILE",
      .about = {about,
                "The file is one AES-256-CBC stream with a zero IV and PKCS#7 padding; the\n"
                "ciphertext carries nothing else (no header, IV or length), so it is what\n"
                "openssl enc -aes-256-cbc -nosalt -K KEY -iv 0 writes.\n"},
      .options = kOptions,
      .rules = kRules,
      .notes = "A failure after both files are open leaves the output file incomplete.\n",
      .help_column = 19,
      .run = work,
  };
}

}  // namespace

constexpr Command kEncryptCommand =
    cipher_command("encrypt", "encrypt a file (AES-256-CBC, zero IV)",
                   "Encrypts a file under a 256-bit key.\n", encrypt);
constexpr Command kDecryptCommand =
    cipher_command("decrypt", "decrypt a file written by encrypt",
                   "Decrypts a file written by t42tool encrypt under the same key.\n", decrypt);
// Both tables are constant expressions, so one that breaks well_formed stops the build rather than
// failing at run time.
static_assert(well_formed(kEncryptCommand) && well_formed(kDecryptCommand));

}  // namespace t42::tool
