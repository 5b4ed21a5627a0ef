#include "signature_check.h"

#include <cstring>

#include <t42/crypto.h>
#include <t42/utils.h>
#include "crypto/key_loader.h"
#include "exit_status.h"

namespace t42::update {
namespace {

// Room for RSA keys up to 8192 bits.
constexpr int kMaxSignature = 1024;

// What kept the vendor key from loading, for the log line.
std::string key_failure(const crypto::LoadedKey &loaded) {
  if (loaded.error == crypto::KeyError::kOpenFile) return std::strerror(loaded.system_error);
  return loaded.reasons.empty() ? "no public key in it" : loaded.reasons;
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
  {
    // The quiet loader: load_pubkey would report on standard output.
    const crypto::LoadedKey loaded = crypto::read_pubkey(pubkey_path.c_str());
    EVP_PKEY *key = loaded.key.get();
    if (key == nullptr) {
      log.step("cannot load the vendor key " + pubkey_path + ": " + key_failure(loaded));
    } else if (verify_file_sha256(key, path.c_str(), signature, size) == 1) {
      log.step("signature valid (SHA-256)");
      status = kDone;
    } else if (accept_sha1 && verify_file(key, path.c_str(), signature, size) == 1) {
      log.step("signature valid (SHA-1)");
      status = kDone;
    } else {
      log.step("the signature in " + signature_file + " is not the vendor's signature of it");
    }
  }  // the key goes before the library does
  openssl_exit();
  return status;
}

}  // namespace t42::update
