// updater_t42vane: unpacks the update package found at a fixed path into the
// payload archive, then removes the package. No arguments, no options; the
// narration on standard output and the archive are the whole report.
#include <openssl/crypto.h>

#include <cstdio>

#include <t42/crypto.h>
#include "extract.h"
#include "updater.h"

namespace {

// Fixed when the program is built (see cmake/settings.cmake).
constexpr const char *kPackagePath = UPDATER_PACKAGE_PATH;
constexpr const char *kPayloadPath = UPDATER_PAYLOAD_PATH;
constexpr const char *kPassphraseSource = UPDATER_PASSPHRASE_SOURCE;
// The package is deleted after every run, so the program may release it as
// it reads it: /tmp is RAM on the unit.
constexpr bool kReclaimPackage = UPDATER_RECLAIM_PACKAGE;

constexpr int kPassphraseBufferSize = 64;

}  // namespace

int main() {
  // The narration is the run's only report: each line reaches a redirected
  // log at once, so a killed run keeps what it said, in order with the
  // crypto library's error lines on standard error.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // Starts empty: when the digest cannot be had, the key simply fails to open.
  char passphrase[kPassphraseBufferSize] = {};
  md5sum_file(kPassphraseSource, passphrase);

  // No configuration file: OpenSSL would otherwise read openssl.cnf, or the
  // file that OPENSSL_CONF names, and load the modules named there. Asked
  // before anything else of the library, this holds for the whole run;
  // openssl_init keeps its behaviour for the toolkit's other callers.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  openssl_init();
  t42::updater::unpack_and_clean_up(kPackagePath, kPayloadPath, passphrase, sizeof passphrase,
                                    kReclaimPackage);
  openssl_exit();
  return 0;
}
