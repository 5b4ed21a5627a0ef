// Writes the seed inputs that need a real key: update packages for
// fuzz_package and scrambled key blocks for fuzz_privkey, all protected by
// kPassphrase. Keys are made afresh, so nothing secret is kept in the tree.
//
//   t42_fuzz_seed_writer <corpus dir>   (writes <dir>/package, <dir>/privkey)
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto.h"
#include "fuzz_support.h"
#include "ossl.h"
#include "package_writer.h"
#include "resource.h"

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

void write_package(const fs::path &path, EVP_PKEY *key, std::size_t payload_size) {
  t42::FilePtr payload(std::tmpfile());
  if (!payload) die("tmpfile");
  for (std::size_t i = 0; i < payload_size; ++i)
    std::fputc(static_cast<int>(i * 7 % 251), payload.get());
  std::rewind(payload.get());
  t42::FilePtr out(std::fopen(path.c_str(), "w+b"));
  if (!out) die("cannot write " + path.string());
  t42::package::PackageSettings settings;
  settings.key = key;
  settings.passphrase = t42::fuzz::kPassphrase;
  if (const auto error = t42::package::write_package(payload.get(), out.get(), settings);
      !error.empty()) {
    die(error);
  }
  if (!t42::close_file(out)) die("cannot write " + path.string());
}

std::string bio_text(BIO *bio) {
  char *data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return {data, static_cast<std::size_t>(size)};
}

// The PEM text in the scrambled form of a package's key block.
void write_key_block(const fs::path &path, const std::string &pem) {
  std::vector<unsigned char> block(pem.size());
  pem2bin(pem.c_str(), block.data());
  write_bytes(path, block.data(), block.size());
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
  fs::create_directories(corpus / "privkey");
  openssl_init();

  const PkeyPtr package_key = t42::package::generate_package_key();
  const PkeyPtr small_rsa(EVP_RSA_gen(512));
  const PkeyPtr ec_key(EVP_EC_gen("P-256"));
  if (!package_key || !small_rsa || !ec_key) die("key generation failed");

  // A payload of a few blocks, one with a partial last block, and none.
  write_package(corpus / "package" / "seed-100.pkg", package_key.get(), 100);
  write_package(corpus / "package" / "seed-4096.pkg", package_key.get(), 4096);
  write_package(corpus / "package" / "seed-empty.pkg", package_key.get(), 0);

  write_key_block(corpus / "privkey" / "rsa2048-pkcs8-encrypted.bin",
                  pem_of(package_key.get(), Encoding::kPkcs8Encrypted));
  write_key_block(corpus / "privkey" / "rsa512-traditional-encrypted.bin",
                  pem_of(small_rsa.get(), Encoding::kTraditionalEncrypted));
  write_key_block(corpus / "privkey" / "rsa512-pkcs8-plain.bin",
                  pem_of(small_rsa.get(), Encoding::kPkcs8Plain));
  write_key_block(corpus / "privkey" / "ec-pkcs8-encrypted.bin",
                  pem_of(ec_key.get(), Encoding::kPkcs8Encrypted));
  write_key_block(corpus / "privkey" / "rsa512-public.bin",
                  pem_of(small_rsa.get(), Encoding::kPublic));

  openssl_exit();
  return 0;
}
