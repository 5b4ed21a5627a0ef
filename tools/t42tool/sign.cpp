// t42tool sign / verify: RSA signatures over a file's SHA-1 or SHA-256
// digest, with PEM key files and raw signature files. SHA-1 stays the default:
// signatures made before --digest existed are SHA-1 ones.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <t42/crypto.h>
#include "commands.h"
#include "crypto/ossl.h"
#include "options.h"
#include "secrets.h"
#include "support/resource.h"

namespace t42::tool {
namespace {

// Far above any signature; a larger file is the wrong file.
constexpr std::size_t kSmallFileLimit = std::size_t{64} << 10;

constexpr const char *kSignUsage =
    "usage: t42tool sign --key PRIV.pem [--passphrase TEXT | --passphrase-file FILE]\n"
    "                    [--digest sha1|sha256] --in FILE --out SIG\n"
    "\n"
    "Signs the SHA-1 (or SHA-256) digest of FILE with a PEM private key and\n"
    "writes the raw signature to SIG (what openssl dgst -sha1 -sign, or\n"
    "-sha256 -sign, writes).\n"
    "\n"
    "  --key PRIV.pem          the private key, PEM\n"
    "  --passphrase TEXT       the key's passphrase (never printed; other users can\n"
    "                          see a command line until it is read: prefer\n"
    "                          --passphrase-file); never prompted for\n"
    "  --passphrase-file FILE  a file whose first line is the passphrase (no NUL\n"
    "                          byte)\n"
    "  --digest sha1|sha256    the digest signed (default sha1)\n"
    "  --in FILE               the file to sign\n"
    "  --out SIG               the signature file to write\n"
    "  --help                  show this text\n"
    "\n";

constexpr const char *kVerifyUsage =
    "usage: t42tool verify --key PUB.pem [--digest sha1|sha256] --in FILE --sig SIG\n"
    "\n"
    "Checks the raw signature in SIG over the SHA-1 (or SHA-256) digest of FILE\n"
    "with a PEM public key (as openssl dgst -sha1 -verify, or -sha256 -verify)\n"
    "and prints \"signature valid\". A signature that is not valid, or a file\n"
    "that cannot be read, is a failure.\n"
    "\n"
    "  --key PUB.pem          the public key, PEM\n"
    "  --digest sha1|sha256   the digest signed (default sha1)\n"
    "  --in FILE              the signed file\n"
    "  --sig SIG              the raw signature\n"
    "  --help                 show this text\n"
    "\n";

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

// The two digests, as the file forms of the library sign and check them.
struct Digest {
  int (*sign)(EVP_PKEY *, const char *, unsigned char *, unsigned int *);
  int (*verify)(EVP_PKEY *, const char *, const unsigned char *, unsigned int);
};

// The digest --digest names (sha1 when absent); nullopt for another name.
std::optional<Digest> chosen_digest(const Options &options) {
  const auto name = options.get("--digest");
  if (!name || *name == "sha1") return Digest{sign_file, verify_file};
  if (*name == "sha256") return Digest{sign_file_sha256, verify_file_sha256};
  return std::nullopt;
}

int sign(int argc, char **argv) {
  constexpr const char *command = "sign";
  const OptionSpec accepted{
      {"--key", "--passphrase", "--passphrase-file", "--digest", "--in", "--out"},
      {"--help"},
      {"--passphrase"}};
  const auto options = Options::parse(command, argc, argv, accepted);
  if (!options) return kExitUsage;
  if (options->has("--help")) {
    std::fputs(kSignUsage, stdout);
    std::fputs(kExitStatusHelp, stdout);
    return kExitOk;
  }
  const auto key_path = options->get("--key");
  const auto in = options->get("--in");
  const auto out = options->get("--out");
  if (!key_path || !in || !out || !options->positional().empty()) {
    return usage_error(command, "needs --key, --in and --out and nothing else");
  }
  if (options->has("--passphrase") && options->has("--passphrase-file")) {
    return usage_error(command, "give at most one of --passphrase and --passphrase-file");
  }
  const auto digest = chosen_digest(*options);
  if (!digest) return usage_error(command, "--digest is sha1 or sha256");
  const bool has_passphrase = options->has("--passphrase") || options->has("--passphrase-file");
  SecretString passphrase;
  passphrase_from_option(*options, passphrase);

  // Without a passphrase, an encrypted key fails to open.
  const ossl::PkeyPtr key(
      load_privkey(key_path->c_str(), has_passphrase ? passphrase.c_str() : nullptr));
  if (!key) {
    return fail(command,
                "cannot load private key " + *key_path + " (wrong or missing passphrase?)");
  }
  std::vector<unsigned char> signature(static_cast<std::size_t>(EVP_PKEY_get_size(key.get())));
  unsigned int length = 0;
  if (digest->sign(key.get(), in->c_str(), signature.data(), &length) < 0) {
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
  const OptionSpec accepted{{"--key", "--digest", "--in", "--sig"}, {"--help"}, {}};
  const auto options = Options::parse(command, argc, argv, accepted);
  if (!options) return kExitUsage;
  if (options->has("--help")) {
    std::fputs(kVerifyUsage, stdout);
    std::fputs(kExitStatusHelp, stdout);
    return kExitOk;
  }
  const auto key_path = options->get("--key");
  const auto in = options->get("--in");
  const auto sig_path = options->get("--sig");
  if (!key_path || !in || !sig_path || !options->positional().empty()) {
    return usage_error(command, "needs --key, --in and --sig and nothing else");
  }
  const auto digest = chosen_digest(*options);
  if (!digest) return usage_error(command, "--digest is sha1 or sha256");

  const ossl::PkeyPtr key(load_pubkey(key_path->c_str()));
  if (!key) return fail(command, "cannot load public key " + *key_path);
  std::vector<unsigned char> signature;
  if (!read_small_file(*sig_path, signature)) {
    return fail(command, "cannot read signature " + *sig_path + ": " + std::strerror(errno));
  }
  if (digest->verify(key.get(), in->c_str(), signature.data(),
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
