// updater_t42vane: unpacks the update package found at a fixed path into the
// payload archive, then removes the package. No arguments, no options; the
// narration on standard output and the archive are the whole report.
#include <openssl/crypto.h>
#include <unistd.h>

#include "crypto.h"
#include "updater.h"

namespace {

// Fixed when the program is built (see cmake/settings.cmake).
constexpr const char *kPackagePath = UPDATER_PACKAGE_PATH;
constexpr const char *kPayloadPath = UPDATER_PAYLOAD_PATH;
constexpr const char *kPassphraseSource = UPDATER_PASSPHRASE_SOURCE;

constexpr int kPassphraseBufferSize = 64;

}  // namespace

int main() {
  // Starts empty: when the digest cannot be had, the key simply fails to open.
  char passphrase[kPassphraseBufferSize] = {};
  md5sum_file(kPassphraseSource, passphrase);

  openssl_init();
  extract_update_file(kPackagePath, kPayloadPath, passphrase);
  OPENSSL_cleanse(passphrase, sizeof passphrase);

  // The package goes whatever the outcome; a failure to delete goes unreported.
  ::unlink(kPackagePath);
  openssl_exit();
  return 0;
}
