// The end of every run of the unpacker, however the extraction went.
#include <openssl/crypto.h>
#include <unistd.h>

#include "extract.h"

namespace t42::updater {

void unpack_and_clean_up(const char *in_path, const char *out_path, char *passphrase,
                         std::size_t passphrase_size, bool reclaim_package) noexcept {
  try {
    extract_package(in_path, out_path, passphrase, reclaim_package);
  } catch (...) {
    // Only memory for a buffer or a name can fail this way. What the
    // extraction made is released by its owners: the payload path holds
    // nothing or the empty file, as after any failure before decryption.
  }
  OPENSSL_cleanse(passphrase, passphrase_size);
  // The package goes whatever the outcome; a failure to delete goes unreported.
  ::unlink(in_path);
}

}  // namespace t42::updater
