// PEM key loading from files and from memory: the quiet loaders of
// key_loader.h, and the C loaders of crypto.h that print what went wrong.
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <t42/crypto.h>
#include "key_loader.h"
#include "ossl.h"
#include "support/resource.h"

namespace t42::crypto {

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

// The loads themselves. A key that does not load leaves the library's error
// queue as the reader left it: the C loaders print it as it stands, the quiet
// ones take it as text.

template <typename Read>
LoadedKey from_file(const char *path, Read read) {
  LoadedKey loaded;
  const FilePtr file(std::fopen(path, "rbe"));
  if (!file) {
    loaded.error = KeyError::kOpenFile;
    loaded.system_error = errno;
    return loaded;
  }
  loaded.key.reset(read(file.get()));
  if (!loaded.key) loaded.error = KeyError::kNoKey;
  return loaded;
}

// A negative len means, as for BIO_new_mem_buf itself, that the text is
// zero-terminated and measured with strlen.
template <typename Read>
LoadedKey from_text(const char *data, int len, Read read) {
  LoadedKey loaded;
  const ossl::BioPtr bio(BIO_new_mem_buf(data, len));
  if (!bio) {
    loaded.error = KeyError::kMemorySource;
    return loaded;
  }
  loaded.key.reset(read(bio.get()));
  if (!loaded.key) loaded.error = KeyError::kNoKey;
  return loaded;
}

// Public keys need no passphrase, but given an encrypted private key the
// reader asks for one, on the terminal unless a callback answers. The C
// loaders read with none, the quiet ones with passphrase_callback and no
// passphrase, which fails the read instead of prompting.
LoadedKey pubkey_file(const char *path, pem_password_cb *callback) {
  return from_file(
      path, [callback](FILE *file) { return PEM_read_PUBKEY(file, nullptr, callback, nullptr); });
}

LoadedKey privkey_file(const char *path, const char *passphrase) {
  return from_file(path, [passphrase](FILE *file) {
    return PEM_read_PrivateKey(file, nullptr, passphrase_callback, as_userdata(passphrase));
  });
}

LoadedKey pubkey_text(const char *data, int len, pem_password_cb *callback) {
  return from_text(data, len, [callback](BIO *bio) {
    return PEM_read_bio_PUBKEY(bio, nullptr, callback, nullptr);
  });
}

LoadedKey privkey_text(const char *data, int len, const char *passphrase) {
  return from_text(data, len, [passphrase](BIO *bio) {
    return PEM_read_bio_PrivateKey(bio, nullptr, passphrase_callback, as_userdata(passphrase));
  });
}

// Empties the error queue into text, oldest entry first. The reader tries
// a text with several decoders, each of which may queue the same reason;
// each is told once.
std::string take_queued_errors() {
  std::vector<std::string> reasons;
  const char *data = nullptr;
  int flags = 0;
  while (const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    std::array<char, 256> entry{};
    ERR_error_string_n(code, entry.data(), entry.size());
    std::string reason = entry.data();
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
      reason += " (";
      reason += data;
      reason += ")";
    }
    if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) {
      reasons.push_back(std::move(reason));
    }
  }
  std::string text;
  for (const std::string &reason : reasons) {
    if (!text.empty()) text += "; ";
    text += reason;
  }
  return text;
}

LoadedKey quiet(LoadedKey loaded) {
  if (loaded.error == KeyError::kMemorySource || loaded.error == KeyError::kNoKey) {
    loaded.reasons = take_queued_errors();
  }
  return loaded;
}

}  // namespace

LoadedKey read_pubkey(const char *path) { return quiet(pubkey_file(path, passphrase_callback)); }
LoadedKey read_pubkey_mem(const char *data, int len) {
  return quiet(pubkey_text(data, len, passphrase_callback));
}
LoadedKey read_privkey(const char *path, const char *passphrase) {
  return quiet(privkey_file(path, passphrase));
}
LoadedKey read_privkey_mem(const char *data, int len, const char *passphrase) {
  return quiet(privkey_text(data, len, passphrase));
}

namespace {

// The key for the C caller, or null after the messages of what went wrong:
// the line on standard output, then for a key that is not there the error
// queue on standard error.
EVP_PKEY *printed(LoadedKey loaded) {
  switch (loaded.error) {
    case KeyError::kNone:
      return loaded.key.release();
    case KeyError::kOpenFile:
      std::puts("Error abriendo fichero de clave");
      break;
    case KeyError::kMemorySource:
      std::puts("Error accediendo datos de clave");
      break;
    case KeyError::kNoKey:
      std::puts("Error cargando clave");
      ERR_print_errors_fp(stderr);
      break;
  }
  return nullptr;
}

}  // namespace

}  // namespace t42::crypto

extern "C" EVP_PKEY *load_pubkey(const char *path) {
  return t42::crypto::printed(t42::crypto::pubkey_file(path, nullptr));
}

extern "C" EVP_PKEY *load_privkey(const char *path, const char *passphrase) {
  return t42::crypto::printed(t42::crypto::privkey_file(path, passphrase));
}

extern "C" EVP_PKEY *load_pubkey_mem(const char *data, int len) {
  return t42::crypto::printed(t42::crypto::pubkey_text(data, len, nullptr));
}

extern "C" EVP_PKEY *load_privkey_mem(const char *data, int len, const char *passphrase) {
  return t42::crypto::printed(t42::crypto::privkey_text(data, len, passphrase));
}
