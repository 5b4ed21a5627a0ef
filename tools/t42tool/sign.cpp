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
#include "secret_input.h"
#include "support/resource.h"

namespace t42::tool {
namespace {

// Far above any signature; a larger file is the wrong file.
constexpr std::size_t kSmallFileLimit = std::size_t{64} << 10;

// Reads a whole small file. False (with errno) when it cannot be opened or
// read, or is larger than kSmallFileLimit.
bool read_small_file(const std::string &path, std::vector<unsigned char> &content) {
  // The e in the mode opens the file close-on-exec, so a child program does not inherit it.
  const FilePtr file(std::fopen(path.c_str(), "rbe"));
  if (!file) return false;
  content.resize(kSmallFileLimit + 1);
  // The buffer starts one byte above the limit and shrinks to what was read: a 256-byte signature
  // leaves 256 bytes, while an oversized file leaves 65537 and so fails the size check.
  content.resize(std::fread(content.data(), 1, content.size(), file.get()));
  // fread returns a short count at the end of the file and on an error alike; only ferror tells
  // them apart.
  if (std::ferror(file.get()) != 0) return false;
  if (content.size() > kSmallFileLimit) {
    errno = EFBIG;
    return false;
  }
  return true;
}

// The two digests, as the file forms of the library sign and check them.
struct Digest {
  // A negative result means failure; otherwise the last argument receives the length of the
  // signature written to the buffer.
  int (*sign)(EVP_PKEY *, const char *, unsigned char *, unsigned int *);
  // Only a result of 1 counts as a valid signature.
  int (*verify)(EVP_PKEY *, const char *, const unsigned char *, unsigned int);
};

// The digest --digest names (sha1 when absent); nullopt for another name.
std::optional<Digest> chosen_digest(const Options &options) {
  const auto name = options.get("--digest");
  // An absent option and "sha1" share one path, so leaving out --digest still checks older
  // signatures. The match is exact: "SHA1" is refused.
  if (!name || *name == "sha1") return Digest{sign_file, verify_file};
  if (*name == "sha256") return Digest{sign_file_sha256, verify_file_sha256};
  return std::nullopt;
}

int sign(const char *name, const Options &options) {
  const std::string key_path = *options.get("--key");
  const std::string in = *options.get("--in");
  const std::string out = *options.get("--out");
  const auto digest = chosen_digest(options);
  if (!digest) return usage_error(name, "--digest is sha1 or sha256");
  const bool has_passphrase = options.has("--passphrase") || options.has("--passphrase-file");
  SecretString passphrase;
  passphrase_from_option(options, passphrase);

  // Without a passphrase, an encrypted key fails to open.
  const ossl::PkeyPtr key(
      load_privkey(key_path.c_str(), has_passphrase ? passphrase.c_str() : nullptr));
  if (!key) {
    return report_failure(
        name, "cannot load private key " + key_path + " (wrong or missing passphrase?)");
  }
  std::vector<unsigned char> signature(static_cast<std::size_t>(EVP_PKEY_get_size(key.get())));
  unsigned int length = 0;
  if (digest->sign(key.get(), in.c_str(), signature.data(), &length) < 0) {
    return report_failure(name,
                          "cannot sign " + in + " (unreadable file, or a key that cannot sign)");
  }

  FilePtr sig_file(std::fopen(out.c_str(), "wbe"));
  if (!sig_file) return report_failure(name, "cannot create " + out + ": " + std::strerror(errno));
  const bool written = std::fwrite(signature.data(), 1, length, sig_file.get()) == length;
  if (!close_file(sig_file) || !written) return report_failure(name, "cannot write " + out);
  return 0;
}

int verify(const char *name, const Options &options) {
  const std::string key_path = *options.get("--key");
  const std::string in = *options.get("--in");
  const std::string sig_path = *options.get("--sig");
  const auto digest = chosen_digest(options);
  if (!digest) return usage_error(name, "--digest is sha1 or sha256");

  const ossl::PkeyPtr key(load_pubkey(key_path.c_str()));
  if (!key) return report_failure(name, "cannot load public key " + key_path);
  std::vector<unsigned char> signature;
  if (!read_small_file(sig_path, signature)) {
    return report_failure(name, "cannot read signature " + sig_path + ": " + std::strerror(errno));
  }
  if (digest->verify(key.get(), in.c_str(), signature.data(),
                     static_cast<unsigned int>(signature.size())) != 1) {
    return report_failure(name, "signature not valid for " + in + " (or the file cannot be read)");
  }
  std::puts("signature valid");
  return 0;
}

constexpr Option kDigestOption{.name = "--digest",
                               .value = "sha1|sha256",
                               .kind = ValueKind::kWord,
                               .help = "the digest signed (default sha1)"};

constexpr Option kSignOptions[] = {
    {.name = "--key",
     .value = "PRIV.pem",
     .kind = ValueKind::kFile,
     .help = "the private key, PEM"},
    {.name = "--passphrase",
     .value = "TEXT",
     .kind = ValueKind::kText,
     .help = "the key's passphrase (never printed; other users can\n"
             "see a command line until it is read: prefer\n"
             "--passphrase-file); never prompted for",
     .secret = true},
    {.name = "--passphrase-file",
     .value = "FILE",
     .kind = ValueKind::kFile,
     .help = "a file whose first line is the passphrase (no NUL\n"
             "byte)"},
    kDigestOption,
    {.name = "--in", .value = "FILE", .kind = ValueKind::kFile, .help = "the file to sign"},
    {.name = "--out",
     .value = "SIG",
     .kind = ValueKind::kFile,
     .help = "the signature file to write"},
};

constexpr std::string_view kSignNeeds = "needs --key, --in and --out and nothing else";
constexpr Rule kSignRules[] = {
    {.kind = Rule::Kind::kGiven, .options = {"--key", "--in", "--out"}, .message = kSignNeeds},
    {.kind = Rule::Kind::kOperands, .message = kSignNeeds},
    {.kind = Rule::Kind::kAtMostOne,
     .options = {"--passphrase", "--passphrase-file"},
     .message = "give at most one of --passphrase and --passphrase-file"},
};

constexpr Option kVerifyOptions[] = {
    {.name = "--key", .value = "PUB.pem", .kind = ValueKind::kFile, .help = "the public key, PEM"},
    kDigestOption,
    {.name = "--in", .value = "FILE", .kind = ValueKind::kFile, .help = "the signed file"},
    {.name = "--sig", .value = "SIG", .kind = ValueKind::kFile, .help = "the raw signature"},
};

constexpr std::string_view kVerifyNeeds = "needs --key, --in and --sig and nothing else";
constexpr Rule kVerifyRules[] = {
    {.kind = Rule::Kind::kGiven, .options = {"--key", "--in", "--sig"}, .message = kVerifyNeeds},
    {.kind = Rule::Kind::kOperands, .message = kVerifyNeeds},
};

}  // namespace

constexpr Command kSignCommand{
    .name = "sign",
    .summary = "sign a file (RSA over SHA-1 or SHA-256)",
    .synopsis =
        "--key PRIV.pem [--passphrase TEXT | --passphrase-file FILE]\n"
        "[--digest sha1|sha256] --in FILE --out SIG",
    .about = {"Signs the SHA-1 (or SHA-256) digest of FILE with a PEM private key and\n"
              "writes the raw signature to SIG (what openssl dgst -sha1 -sign, or\n"
              "-sha256 -sign, writes).\n"},
    .options = kSignOptions,
    .rules = kSignRules,
    .help_column = 26,
    .run = sign,
};
static_assert(well_formed(kSignCommand));

constexpr Command kVerifyCommand{
    .name = "verify",
    .summary = "verify a file's signature",
    .synopsis = "--key PUB.pem [--digest sha1|sha256] --in FILE --sig SIG",
    .about = {"Checks the raw signature in SIG over the SHA-1 (or SHA-256) digest of FILE\n"
              "with a PEM public key (as openssl dgst -sha1 -verify, or -sha256 -verify)\n"
              "and prints \"signature valid\". A signature that is not valid, or a file\n"
              "that cannot be read, is a failure.\n"},
    .options = kVerifyOptions,
    .rules = kVerifyRules,
    .help_column = 25,
    .run = verify,
};
static_assert(well_formed(kVerifyCommand));

}  // namespace t42::tool
