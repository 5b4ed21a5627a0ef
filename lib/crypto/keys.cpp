// PEM key loading from files and from memory. Nothing here allocates outside
// OpenSSL, so no C++ exception can arise.
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "crypto.h"
#include "ossl.h"
#include "resource.h"

namespace {

// Hands the caller's passphrase to the PEM reader unchanged. Unlike the
// library's default, it never asks on a terminal: without a passphrase the
// read simply fails, so an unattended program cannot hang waiting for input.
int passphrase_callback(char *buf, int size, int /*rwflag*/, void *userdata) noexcept {
  if (userdata == nullptr || size <= 0) return -1;
  const char *passphrase = static_cast<const char *>(userdata);
  const std::size_t length = std::min(std::strlen(passphrase), static_cast<std::size_t>(size));
  std::copy_n(passphrase, length, buf);  // the reader takes the length, not a terminator
  return static_cast<int>(length);
}

void *as_userdata(const char *passphrase) noexcept { return const_cast<char *>(passphrase); }

EVP_PKEY *report_if_missing(EVP_PKEY *key) noexcept {
  if (key == nullptr) {
    std::puts("Error cargando clave");
    ERR_print_errors_fp(stderr);
  }
  return key;
}

t42::FilePtr open_key_file(const char *path) noexcept {
  t42::FilePtr file(std::fopen(path, "rbe"));
  if (!file) std::puts("Error abriendo fichero de clave");
  return file;
}

// A negative len means, as for BIO_new_mem_buf itself, that the text is
// zero-terminated and measured with strlen.
t42::ossl::BioPtr open_key_text(const char *data, int len) noexcept {
  t42::ossl::BioPtr bio(BIO_new_mem_buf(data, len));
  if (!bio) std::puts("Error accediendo datos de clave");
  return bio;
}

}  // namespace

extern "C" EVP_PKEY *load_pubkey(const char *path) {
  EVP_PKEY *key = nullptr;
  {
    const t42::FilePtr file = open_key_file(path);
    if (!file) return nullptr;
    key = PEM_read_PUBKEY(file.get(), nullptr, nullptr, nullptr);
  }
  return report_if_missing(key);
}

extern "C" EVP_PKEY *load_privkey(const char *path, const char *passphrase) {
  EVP_PKEY *key = nullptr;
  {
    const t42::FilePtr file = open_key_file(path);
    if (!file) return nullptr;
    key = PEM_read_PrivateKey(file.get(), nullptr, passphrase_callback, as_userdata(passphrase));
  }
  return report_if_missing(key);
}

extern "C" EVP_PKEY *load_pubkey_mem(const char *data, int len) {
  const t42::ossl::BioPtr bio = open_key_text(data, len);
  if (!bio) return nullptr;
  return report_if_missing(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

extern "C" EVP_PKEY *load_privkey_mem(const char *data, int len, const char *passphrase) {
  const t42::ossl::BioPtr bio = open_key_text(data, len);
  if (!bio) return nullptr;
  return report_if_missing(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, passphrase_callback, as_userdata(passphrase)));
}
