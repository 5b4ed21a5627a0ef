// PEM key loading that prints nothing, for the project's own programs: a
// key that does not load comes back as what went wrong, and the program says
// it in its own words. The public loaders of crypto.h are these plus the
// messages that their callers rely on. Internal: not installed.
#pragma once

#include <string>

#include "ossl.h"

namespace t42::crypto {

// The step at which a key did not load.
enum class KeyError {
  kNone,
  kOpenFile,      // the key file does not open (system_error tells why)
  kMemorySource,  // the text cannot be wrapped in a memory source
  kNoKey,         // no key in the PEM text: none there, wrong passphrase, damaged
};

struct LoadedKey {
  ossl::PkeyPtr key;  // null unless error is kNone
  KeyError error = KeyError::kNone;
  int system_error = 0;  // errno of kOpenFile
  // The library's reasons for kMemorySource and kNoKey, oldest first,
  // "; " between them. Taken off the error queue, which is left empty.
  std::string reasons;
};

// As load_pubkey, load_pubkey_mem, load_privkey and load_privkey_mem of
// crypto.h (the same files, texts, lengths and passphrases), quietly; the
// public key readers never ask for a passphrase either (the C ones do, on
// the terminal, when the text is an encrypted private key).
LoadedKey read_pubkey(const char *path);
LoadedKey read_pubkey_mem(const char *data, int len);
LoadedKey read_privkey(const char *path, const char *passphrase);
LoadedKey read_privkey_mem(const char *data, int len, const char *passphrase);

}  // namespace t42::crypto
