// Process-wide setup and teardown of OpenSSL. OpenSSL 3 keeps the 1.0
// series' calls as compatibility macros (most of them no-ops, since the
// library now initialises and cleans up itself); they are called in the
// order the toolkit has always used.
#include <openssl/conf.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <t42/crypto.h>

extern "C" void openssl_init(void) {
  OpenSSL_add_all_digests();
  ERR_load_crypto_strings();
  OPENSSL_add_all_algorithms_noconf();
}

extern "C" void openssl_exit(void) {
  ERR_free_strings();
  ENGINE_cleanup();
  EVP_cleanup();
  CONF_modules_finish();
  CONF_modules_free();
  CONF_modules_unload(1);
  CRYPTO_cleanup_all_ex_data();
}
