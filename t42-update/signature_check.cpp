#include "signature_check.h"

#include <openssl/pem.h>

#include <cstdio>

#include "crypto.h"
#include "exit_status.h"
#include "ossl.h"
#include "resource.h"
#include "utils.h"

namespace t42::update {
namespace {

// Room for RSA keys up to 8192 bits.
constexpr int kMaxSignature = 1024;

// Read here rather than with load_pubkey, which reports on standard output.
ossl::PkeyPtr read_public_key(const std::string &path) {
  const FilePtr file(std::fopen(path.c_str(), "re"));
  if (!file) return nullptr;
  return ossl::PkeyPtr(PEM_read_PUBKEY(file.get(), nullptr, nullptr, nullptr));
}

}  // namespace

int check_signature(const std::string &path, const std::string &signature_file,
                    const std::string &pubkey_path, bool accept_sha1, const Log &log) {
  unsigned char signature[kMaxSignature];
  const int length = load_data(signature_file.c_str(), signature, kMaxSignature);
  if (length <= 0) {
    log.step("no signature in " + signature_file);
    return kRefused;
  }
  const auto size = static_cast<unsigned int>(length);
  openssl_init();
  int status = kRefused;
  if (const ossl::PkeyPtr key = read_public_key(pubkey_path); !key) {
    log.step("cannot load the vendor key " + pubkey_path);
  } else if (verify_file_sha256(key.get(), path.c_str(), signature, size) == 1) {
    log.step("signature valid (SHA-256)");
    status = kDone;
  } else if (accept_sha1 && verify_file(key.get(), path.c_str(), signature, size) == 1) {
    log.step("signature valid (SHA-1)");
    status = kDone;
  } else {
    log.step("the signature in " + signature_file + " is not the vendor's signature of it");
  }
  openssl_exit();
  return status;
}

}  // namespace t42::update
