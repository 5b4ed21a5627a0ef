// t42tool sign / verify: RSA signatures over a file's SHA-1 digest, with PEM
// key files and raw signature files.
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "crypto.h"
#include "options.h"
#include "ossl.h"
#include "resource.h"

namespace t42::tool {
namespace {

// Far above any signature or passphrase; a larger file is the wrong file.
constexpr std::size_t kSmallFileLimit = std::size_t{64} << 10;

constexpr const char *kSignUsage =
    "usage: t42tool sign --key PRIV.pem [--passphrase TEXT | --passphrase-file FILE]\n"
    "                    --in FILE --out SIG\n"
    "\n"
    "Signs the SHA-1 digest of FILE with a PEM private key and writes the raw\n"
    "signature to SIG (what openssl dgst -sha1 -sign writes).\n"
    "\n"
    "  --key PRIV.pem          the private key, PEM\n"
    "  --passphrase TEXT       the key's passphrase (other users can see a command\n"
    "                          line: prefer --passphrase-file); never prompted for\n"
    "  --passphrase-file FILE  a file whose first line is the passphrase\n"
    "  --in FILE               the file to sign\n"
    "  --out SIG               the signature file to write\n";

constexpr const char *kVerifyUsage =
    "usage: t42tool verify --key PUB.pem --in FILE --sig SIG\n"
    "\n"
    "Checks the raw signature in SIG over the SHA-1 digest of FILE with a PEM\n"
    "public key (as openssl dgst -sha1 -verify). Exit status 0 when it is valid,\n"
    "1 when it is not or a file cannot be read.\n";

// Reads a whole small file. False (with errno) when it cannot be opened or
// read, or is larger than kSmallFileLimit.
bool read_small_file(const std::string &path, std::vector<unsigned char> &content) {
  const FilePtr file(std::fopen(path.c_str(), "rbe"));
  if (!file) return false;
  content.resize(kSmallFileLimit + 1);
  content.resize(std::fread(content.data(), 1, content.size(), file.get()));
  if (std::ferror(file.get()) != 0) return false;
  if (content.size() > kSmallFileLimit) {
    errno = EFBIG;
    return false;
  }
  return true;
}

// The passphrase, wiped when it goes out of scope.
class Passphrase {
 public:
  Passphrase() = default;
  Passphrase(const Passphrase &) = delete;
  Passphrase &operator=(const Passphrase &) = delete;
  ~Passphrase() { OPENSSL_cleanse(text_.data(), text_.size()); }

  void assign(const char *text, std::size_t size) {
    text_.assign(text, size);
    present_ = true;
  }
  // Null when none was given, so that an encrypted key fails to open.
  [[nodiscard]] const char *get() const { return present_ ? text_.c_str() : nullptr; }

 private:
  std::string text_;
  bool present_ = false;
};

// Empty string on success, else the message (never the passphrase itself).
std::string passphrase_from_options(const Options &options, Passphrase &passphrase) {
  const auto text = options.get("--passphrase");
  const auto path = options.get("--passphrase-file");
  if (text && path) return "give at most one of --passphrase and --passphrase-file";
  if (text) {
    passphrase.assign(text->c_str(), text->size());
  } else if (path) {
    std::vector<unsigned char> content;
    if (!read_small_file(*path, content)) {
      return "cannot read passphrase file " + *path + ": " + std::strerror(errno);
    }
    std::size_t line = 0;
    while (line < content.size() && content[line] != '\n' && content[line] != '\r') ++line;
    passphrase.assign(reinterpret_cast<const char *>(content.data()), line);
    OPENSSL_cleanse(content.data(), content.size());
  }
  return {};
}

int sign(int argc, char **argv) {
  constexpr const char *command = "sign";
  const OptionSpec accepted{{"--key", "--passphrase", "--passphrase-file", "--in", "--out"},
                            {"--help"}};
  const auto options = Options::parse(command, argc, argv, accepted);
  if (!options) return 1;
  if (options->has("--help")) {
    std::fputs(kSignUsage, stdout);
    return 0;
  }
  const auto key_path = options->get("--key");
  const auto in = options->get("--in");
  const auto out = options->get("--out");
  if (!key_path || !in || !out || !options->positional().empty()) {
    return fail(command, "needs --key, --in and --out and nothing else (see --help)");
  }
  Passphrase passphrase;
  if (const std::string error = passphrase_from_options(*options, passphrase); !error.empty()) {
    return fail(command, error);
  }

  const ossl::PkeyPtr key(load_privkey(key_path->c_str(), passphrase.get()));
  if (!key) {
    return fail(command,
                "cannot load private key " + *key_path + " (wrong or missing passphrase?)");
  }
  std::vector<unsigned char> signature(static_cast<std::size_t>(EVP_PKEY_get_size(key.get())));
  unsigned int length = 0;
  if (sign_file(key.get(), in->c_str(), signature.data(), &length) < 0) {
    return fail(command, "cannot sign " + *in + " (unreadable file, or a key that cannot sign)");
  }

  FilePtr sig_file(std::fopen(out->c_str(), "wbe"));
  if (!sig_file) return fail(command, "cannot create " + *out + ": " + std::strerror(errno));
  const bool written = std::fwrite(signature.data(), 1, length, sig_file.get()) == length;
  if (!close_file(sig_file) || !written) return fail(command, "cannot write " + *out);
  return 0;
}

int verify(int argc, char **argv) {
  constexpr const char *command = "verify";
  const OptionSpec accepted{{"--key", "--in", "--sig"}, {"--help"}};
  const auto options = Options::parse(command, argc, argv, accepted);
  if (!options) return 1;
  if (options->has("--help")) {
    std::fputs(kVerifyUsage, stdout);
    return 0;
  }
  const auto key_path = options->get("--key");
  const auto in = options->get("--in");
  const auto sig_path = options->get("--sig");
  if (!key_path || !in || !sig_path || !options->positional().empty()) {
    return fail(command, "needs --key, --in and --sig and nothing else (see --help)");
  }

  const ossl::PkeyPtr key(load_pubkey(key_path->c_str()));
  if (!key) return fail(command, "cannot load public key " + *key_path);
  std::vector<unsigned char> signature;
  if (!read_small_file(*sig_path, signature)) {
    return fail(command, "cannot read signature " + *sig_path + ": " + std::strerror(errno));
  }
  if (verify_file(key.get(), in->c_str(), signature.data(),
                  static_cast<unsigned int>(signature.size())) != 1) {
    return fail(command, "signature not valid for " + *in + " (or the file cannot be read)");
  }
  std::puts("signature valid");
  return 0;
}

}  // namespace

int cmd_sign(int argc, char **argv) { return sign(argc, argv); }
int cmd_verify(int argc, char **argv) { return verify(argc, argv); }

}  // namespace t42::tool
