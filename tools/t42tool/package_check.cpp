// t42tool inspect: reads an update package as the unpacker would (header, key,
// envelope, payload) without writing the payload anywhere.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "crypto.h"
#include "options.h"
#include "ossl.h"
#include "package_cli.h"
#include "package_format.h"
#include "package_writer.h"
#include "resource.h"

namespace t42::tool {

namespace {

namespace pkg = t42::package;

constexpr const char *kCommand = "inspect";

const OptionSpec kSpec{
    {"--firmware", "--passphrase", "--passphrase-file"}, {"--help"}, {"--passphrase"}};

void print_help() {
  std::fputs(
      "usage: t42tool inspect PACKAGE\n"
      "                       (--firmware IMAGE | --passphrase TEXT | --passphrase-file FILE)\n"
      "\n"
      "Prints the package's header, opens its key with the passphrase, opens the\n"
      "envelope and decrypts the payload without writing it.\n"
      "\n",
      stdout);
  std::fputs(kPassphraseHelp, stdout);
  std::fputs("  --help               show this text\n\n", stdout);
  std::fputs(kExitStatusHelp, stdout);
}

template <std::size_t N>
bool read_exactly(std::FILE *in, std::array<unsigned char, N> &bytes) {
  return std::fread(bytes.data(), N, 1, in) == 1;
}

struct PayloadSizes {
  std::uint64_t encrypted = 0;
  std::uint64_t plain = 0;
};

// Decrypts the rest of the package, counting bytes and keeping none.
pkg::Error decrypt_payload(std::FILE *in, EVP_CIPHER_CTX *ctx, PayloadSizes &sizes) {
  std::vector<unsigned char> encrypted(pkg::kChunkSize);
  std::vector<unsigned char> plain(pkg::kChunkSize + pkg::kCipherBlockSize);
  int produced = 0;
  for (;;) {
    const std::size_t got = std::fread(encrypted.data(), 1, encrypted.size(), in);
    if (std::ferror(in)) return "cannot read the package";
    if (got == 0) break;
    sizes.encrypted += got;
    if (EVP_DecryptUpdate(ctx, plain.data(), &produced, encrypted.data(), static_cast<int>(got)) !=
        1) {
      return pkg::openssl_error("the payload does not decrypt");
    }
    sizes.plain += static_cast<std::uint64_t>(produced);
  }
  if (EVP_OpenFinal(ctx, plain.data(), &produced) != 1) {
    return pkg::openssl_error("the payload does not decrypt (damaged, truncated or empty)");
  }
  sizes.plain += static_cast<std::uint64_t>(produced);
  return {};
}

int inspect(const std::string &path, const pkg::SecretString &passphrase) {
  const FilePtr in(std::fopen(path.c_str(), "rbe"));
  if (!in) return fail(kCommand, "cannot open " + path + ": " + std::strerror(errno));

  std::array<unsigned char, pkg::kHeaderSize> header{};
  if (!read_exactly(in.get(), header)) return fail(kCommand, "too short for a package header");
  const std::string magic(reinterpret_cast<const char *>(header.data()), pkg::kMagicSize);
  const auto filesize =
      static_cast<std::int32_t>(pkg::load_le(&header[pkg::kFilesizeAt], pkg::kFilesizeSize));
  const std::uint32_t len = pkg::load_le(&header[pkg::kLenAt], pkg::kLenSize);
  std::printf("magic     %s\n", pkg::kMagic == magic ? magic.c_str() : "(not T4V)");
  if (magic != pkg::kMagic) return fail(kCommand, "not an update package (wrong magic)");
  std::printf("ver       %u\n", static_cast<unsigned>(header[pkg::kVerAt]));
  std::printf("filesize  %d\n", static_cast<int>(filesize));
  std::printf("offset    %u\n",
              static_cast<unsigned>(pkg::load_le(&header[pkg::kOffsetAt], pkg::kOffsetSize)));
  std::printf("len       %u\n", static_cast<unsigned>(len));

  std::vector<unsigned char> key_block(len);
  if (len == 0 || std::fread(key_block.data(), key_block.size(), 1, in.get()) != 1) {
    return fail(kCommand, "the key block is missing or short");
  }
  std::vector<char> pem(key_block.size() + 1);
  bin2pem(key_block.data(), static_cast<int>(len), pem.data());
  const ossl::BioPtr pem_source(BIO_new_mem_buf(pem.data(), static_cast<int>(len)));
  // With the passphrase as user data and no callback, OpenSSL never prompts.
  const ossl::PkeyPtr key(pem_source
                              ? PEM_read_bio_PrivateKey(pem_source.get(), nullptr, nullptr,
                                                        const_cast<char *>(passphrase.c_str()))
                              : nullptr);
  if (!key) {
    return fail(kCommand, pkg::openssl_error("cannot open the package key "
                                             "(wrong passphrase or damaged key block)"));
  }
  const char *key_type = EVP_PKEY_get0_type_name(key.get());
  std::printf("key       %s, %d bits, opened\n", key_type != nullptr ? key_type : "?",
              EVP_PKEY_get_bits(key.get()));

  std::array<unsigned char, pkg::kSessionKeySize> session_key{};
  std::array<unsigned char, pkg::kIvSize> iv{};
  if (!read_exactly(in.get(), session_key) || !read_exactly(in.get(), iv)) {
    return fail(kCommand, "the session key block or the IV is short");
  }
  const ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_OpenInit(ctx.get(), EVP_aes_256_cbc(), session_key.data(),
                           static_cast<int>(session_key.size()), iv.data(), key.get()) != 1) {
    return fail(kCommand, pkg::openssl_error("cannot open the envelope with the package key"));
  }
  std::puts("envelope  opened");

  PayloadSizes sizes;
  if (auto error = decrypt_payload(in.get(), ctx.get(), sizes); !error.empty()) {
    return fail(kCommand, error);
  }
  std::printf("payload   %llu bytes encrypted, %llu bytes plain\n",
              static_cast<unsigned long long>(sizes.encrypted),
              static_cast<unsigned long long>(sizes.plain));
  if (static_cast<std::uint32_t>(filesize) !=
      static_cast<std::uint32_t>(sizes.plain & UINT32_MAX)) {
    std::puts("note      filesize differs from the payload's size (the unpacker ignores it)");
  }
  return 0;
}

}  // namespace

int cmd_inspect(int argc, char **argv) {
  int exit_status = 0;
  const auto options = parse_package_command(kCommand, argc, argv, kSpec, print_help, exit_status);
  if (!options) return exit_status;
  if (options->positional().size() != 1) {
    return usage_error(kCommand, "give exactly one PACKAGE");
  }
  pkg::SecretString passphrase;
  if (auto error = passphrase_from_options(*options, passphrase); !error.empty()) {
    return fail(kCommand, error);
  }
  return inspect(options->positional().front(), passphrase);
}

}  // namespace t42::tool
