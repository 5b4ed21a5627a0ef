// Writes the seed inputs that need a real key: update packages for
// fuzz_package, their openings for fuzz_package_parser and scrambled key
// blocks for fuzz_privkey, all protected by kPassphrase. Keys are made
// afresh, so nothing secret is kept in the tree.
//
//   t42_fuzz_seed_writer <corpus dir>
//     (writes <dir>/package, <dir>/package_parser, <dir>/privkey)
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <t42/crypto.h>
#include "crypto/ossl.h"
#include "fuzz_support.h"
#include "package/package_format.h"
#include "package/package_writer.h"
#include "support/resource.h"

namespace {

namespace fs = std::filesystem;
using t42::ossl::BioPtr;
using t42::ossl::PkeyPtr;

[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "t42_fuzz_seed_writer: %s\n", what.c_str());
  std::exit(1);
}

void write_bytes(const fs::path &path, const void *data, std::size_t size) {
  t42::FilePtr out(std::fopen(path.c_str(), "wb"));
  if (!out || (size > 0 && std::fwrite(data, size, 1, out.get()) != 1) || !t42::close_file(out)) {
    die("cannot write " + path.string());
  }
}

// A package as t42tool pack writes it, in memory.
std::vector<unsigned char> pack(EVP_PKEY *key, std::size_t payload_size) {
  t42::FilePtr payload(std::tmpfile());
  t42::FilePtr out(std::tmpfile());
  if (!payload || !out) die("tmpfile");
  for (std::size_t i = 0; i < payload_size; ++i)
    std::fputc(static_cast<int>(i * 7 % 251), payload.get());
  std::rewind(payload.get());
  t42::package::PackageSettings settings;
  settings.key = key;
  settings.passphrase = t42::fuzz::kPassphrase;
  try {
    t42::package::write_package(payload.get(), out.get(), settings);
  } catch (const t42::Error &error) {
    die(error.message);
  }
  std::vector<unsigned char> bytes;
  std::rewind(out.get());
  for (int c = std::fgetc(out.get()); c != EOF; c = std::fgetc(out.get()))
    bytes.push_back(static_cast<unsigned char>(c));
  return bytes;
}

// The package with its key block replaced by block (len adjusted).
std::vector<unsigned char> with_key_block(const std::vector<unsigned char> &package,
                                          const std::vector<unsigned char> &block) {
  namespace pkg = t42::package;
  const std::size_t old_len = pkg::load_le(package.data() + pkg::kLenAt, pkg::kLenSize);
  std::vector<unsigned char> out(package.begin(), package.begin() + pkg::kHeaderSize);
  pkg::store_le(static_cast<std::uint32_t>(block.size()), out.data() + pkg::kLenAt, pkg::kLenSize);
  out.insert(out.end(), block.begin(), block.end());
  out.insert(out.end(), package.begin() + static_cast<std::ptrdiff_t>(pkg::kHeaderSize + old_len),
             package.end());
  return out;
}

std::string bio_text(BIO *bio) {
  char *data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return {data, static_cast<std::size_t>(size)};
}

// The PEM text in the scrambled form of a package's key block.
std::vector<unsigned char> key_block(const std::string &pem) {
  std::vector<unsigned char> block(pem.size());
  pem2bin(pem.c_str(), block.data());
  return block;
}

void write_bytes(const fs::path &path, const std::vector<unsigned char> &bytes) {
  write_bytes(path, bytes.data(), bytes.size());
}

enum class Encoding { kPkcs8Encrypted, kTraditionalEncrypted, kPkcs8Plain, kPublic };

std::string pem_of(EVP_PKEY *key, Encoding encoding) {
  const BioPtr bio(BIO_new(BIO_s_mem()));
  const auto *pass = reinterpret_cast<const unsigned char *>(t42::fuzz::kPassphrase);
  const int pass_len = static_cast<int>(std::char_traits<char>::length(t42::fuzz::kPassphrase));
  int ok = 0;
  switch (encoding) {
    case Encoding::kPkcs8Encrypted:
      ok = PEM_write_bio_PrivateKey(bio.get(), key, EVP_aes_256_cbc(), pass, pass_len, nullptr,
                                    nullptr);
      break;
    case Encoding::kTraditionalEncrypted:
      ok = PEM_write_bio_PrivateKey_traditional(bio.get(), key, EVP_aes_128_cbc(), pass, pass_len,
                                                nullptr, nullptr);
      break;
    case Encoding::kPkcs8Plain:
      ok = PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case Encoding::kPublic:
      ok = PEM_write_bio_PUBKEY(bio.get(), key);
      break;
  }
  if (ok != 1) die("cannot write a PEM key");
  return bio_text(bio.get());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) die("usage: t42_fuzz_seed_writer <corpus dir>");
  const fs::path corpus = argv[1];
  fs::create_directories(corpus / "package");
  fs::create_directories(corpus / "package_parser");
  fs::create_directories(corpus / "privkey");
  openssl_init();

  const PkeyPtr package_key = t42::package::generate_package_key();
  const PkeyPtr small_rsa(EVP_RSA_gen(512));
  const PkeyPtr ec_key(EVP_EC_gen("P-256"));
  if (!package_key || !small_rsa || !ec_key) die("key generation failed");

  // A payload of a few blocks, one with a partial last block, and none. The
  // key is in the traditional encrypted PEM form, whose key derivation is one
  // MD5 round rather than t42tool pack's PBKDF2, so that a run of
  // fuzz_package costs the RSA decryption and little else; one package keeps
  // pack's own form.
  const auto traditional = key_block(pem_of(package_key.get(), Encoding::kTraditionalEncrypted));
  for (const std::size_t payload_size : {std::size_t{100}, std::size_t{4096}, std::size_t{0}}) {
    const std::string name =
        payload_size == 0 ? "seed-empty.pkg" : "seed-" + std::to_string(payload_size) + ".pkg";
    const auto package = with_key_block(pack(package_key.get(), payload_size), traditional);
    write_bytes(corpus / "package" / name, package);
    // fuzz_package_parser reads the opening only: the payload is cut to a block.
    const std::size_t opening = t42::package::payload_offset(traditional.size());
    write_bytes(corpus / "package_parser" / name,
                std::vector<unsigned char>(package.begin(),
                                           package.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                 package.size(), opening + 16))));
  }
  write_bytes(corpus / "package" / "seed-100-pkcs8.pkg", pack(package_key.get(), 100));
  // Cut inside the session key and inside the IV, after a key that opens.
  const auto whole = with_key_block(pack(package_key.get(), 100), traditional);
  for (const auto &[name, cut] :
       {std::pair{"cut-in-session-key.pkg",
                  t42::package::session_key_offset(traditional.size()) + 100},
        std::pair{"cut-in-iv.pkg", t42::package::iv_offset(traditional.size()) + 8}}) {
    write_bytes(corpus / "package" / name,
                std::vector<unsigned char>(whole.begin(),
                                           whole.begin() + static_cast<std::ptrdiff_t>(cut)));
  }

  write_bytes(corpus / "privkey" / "rsa2048-pkcs8-encrypted.bin",
              key_block(pem_of(package_key.get(), Encoding::kPkcs8Encrypted)));
  write_bytes(corpus / "privkey" / "rsa512-traditional-encrypted.bin",
              key_block(pem_of(small_rsa.get(), Encoding::kTraditionalEncrypted)));
  write_bytes(corpus / "privkey" / "rsa512-pkcs8-plain.bin",
              key_block(pem_of(small_rsa.get(), Encoding::kPkcs8Plain)));
  write_bytes(corpus / "privkey" / "ec-pkcs8-encrypted.bin",
              key_block(pem_of(ec_key.get(), Encoding::kPkcs8Encrypted)));
  write_bytes(corpus / "privkey" / "rsa512-public.bin",
              key_block(pem_of(small_rsa.get(), Encoding::kPublic)));

  openssl_exit();
  return 0;
}
