/*
 * Computes SHA-256 with libcrypto over data given in pieces and spells digests as hex. A failing
 * libcrypto call throws.
 */
#include "digest.h"

#include <cerrno>

#include "support/error.h"

namespace t42::install {

namespace {

[[noreturn]] void digest_failed() { fail(ENOMEM, "SHA-256 cannot be computed (libcrypto)"); }

}  // namespace

Sha256::Sha256() : context_(::EVP_MD_CTX_new()) {
  if (!context_ || ::EVP_DigestInit_ex(context_.get(), ::EVP_sha256(), nullptr) != 1) {
    digest_failed();
  }
}

void Sha256::update(const void *data, std::size_t size) {
  if (size > 0 && ::EVP_DigestUpdate(context_.get(), data, size) != 1) digest_failed();
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned length = 0;
  // Starting the context again here lets one object digest several inputs in turn, with nothing
  // carried over.
  if (::EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 ||
      length != digest.size() ||
      ::EVP_DigestInit_ex(context_.get(), ::EVP_sha256(), nullptr) != 1) {
    digest_failed();
  }
  return digest;
}

std::string hex_of(const Sha256Digest &digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(digest.size() * 2, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // The high half of the byte comes first: 0xa7 gives 'a', then '7'.
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  return text;
}

}  // namespace t42::install
