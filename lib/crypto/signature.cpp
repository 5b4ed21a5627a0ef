// Signatures over a SHA-1 or a SHA-256 digest, of a buffer or of a file's
// contents. For RSA keys both are PKCS#1 v1.5, as `openssl dgst -sign` makes
// them: the digest is all that differs. The
// caller's key is only borrowed. On any library failure the error queue is
// the report; a read error of the file forms, which leaves the queue empty,
// is reported with perror. Nothing here allocates outside OpenSSL, so no
// C++ exception can arise.
#include <openssl/err.h>

#include <cstddef>
#include <cstdio>

#include <t42/crypto.h>
#include "ossl.h"
#include "support/resource.h"

namespace {

constexpr std::size_t kReadChunk = 512;
// The stream's own buffer: the 512-byte reads then copy from memory instead
// of costing a system call each few kilobytes.
constexpr std::size_t kStreamBuffer = std::size_t{64} << 10;

int library_failure() noexcept {
  ERR_print_errors_fp(stderr);
  return -1;
}

// How a digest is finished: signed into sig, or checked against it.
struct SignTarget {
  unsigned char *sig;
  unsigned int *siglen;
};
struct VerifyTarget {
  const unsigned char *sig;
  unsigned int siglen;
};

int finish(EVP_MD_CTX *ctx, EVP_PKEY *key, const SignTarget &target) noexcept {
  if (EVP_SignFinal(ctx, target.sig, target.siglen, key) != 1) return library_failure();
  return static_cast<int>(*target.siglen);
}

int finish(EVP_MD_CTX *ctx, EVP_PKEY *key, const VerifyTarget &target) noexcept {
  if (EVP_VerifyFinal(ctx, target.sig, target.siglen, key) != 1) return library_failure();
  return 1;
}

using DigestFn = const EVP_MD *(*)();

template <typename Target>
int digest_buffer(DigestFn digest, EVP_PKEY *key, const unsigned char *data, int len,
                  const Target &target) noexcept {
  if (len < 0) return -1;
  const t42::ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return library_failure();
  if (EVP_DigestInit_ex(ctx.get(), digest(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data, static_cast<std::size_t>(len)) != 1) {
    return library_failure();
  }
  return finish(ctx.get(), key, target);
}

template <typename Target>
int digest_file(DigestFn digest, EVP_PKEY *key, const char *path, const Target &target) noexcept {
  const t42::ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return library_failure();
  const t42::FilePtr file(std::fopen(path, "r"));
  if (!file) return -1;
  std::setvbuf(file.get(), nullptr, _IOFBF, kStreamBuffer);
  if (EVP_DigestInit_ex(ctx.get(), digest(), nullptr) != 1) return library_failure();

  unsigned char chunk[kReadChunk];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
    if (EVP_DigestUpdate(ctx.get(), chunk, got) != 1) return library_failure();
  }
  // A read error must not pass for the end of the file: that would sign or
  // accept only the part read so far.
  if (std::ferror(file.get()) != 0) {
    std::perror("read error");
    return -1;
  }
  return finish(ctx.get(), key, target);
}

}  // namespace

extern "C" int sign_data(EVP_PKEY *key, const unsigned char *data, int len, unsigned char *sig,
                         unsigned int *siglen) {
  return digest_buffer(EVP_sha1, key, data, len, SignTarget{sig, siglen});
}

extern "C" int verify_data(EVP_PKEY *key, const unsigned char *data, int len,
                           const unsigned char *sig, unsigned int siglen) {
  return digest_buffer(EVP_sha1, key, data, len, VerifyTarget{sig, siglen});
}

extern "C" int sign_file(EVP_PKEY *key, const char *path, unsigned char *sig,
                         unsigned int *siglen) {
  return digest_file(EVP_sha1, key, path, SignTarget{sig, siglen});
}

extern "C" int verify_file(EVP_PKEY *key, const char *path, const unsigned char *sig,
                           unsigned int siglen) {
  return digest_file(EVP_sha1, key, path, VerifyTarget{sig, siglen});
}

extern "C" int sign_data_sha256(EVP_PKEY *key, const unsigned char *data, int len,
                                unsigned char *sig, unsigned int *siglen) {
  return digest_buffer(EVP_sha256, key, data, len, SignTarget{sig, siglen});
}

extern "C" int verify_data_sha256(EVP_PKEY *key, const unsigned char *data, int len,
                                  const unsigned char *sig, unsigned int siglen) {
  return digest_buffer(EVP_sha256, key, data, len, VerifyTarget{sig, siglen});
}

extern "C" int sign_file_sha256(EVP_PKEY *key, const char *path, unsigned char *sig,
                                unsigned int *siglen) {
  return digest_file(EVP_sha256, key, path, SignTarget{sig, siglen});
}

extern "C" int verify_file_sha256(EVP_PKEY *key, const char *path, const unsigned char *sig,
                                  unsigned int siglen) {
  return digest_file(EVP_sha256, key, path, VerifyTarget{sig, siglen});
}
