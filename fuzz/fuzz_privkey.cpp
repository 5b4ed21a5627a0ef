// A scrambled key block as it comes out of a package: bin2pem, then
// load_privkey_mem with the seed keys' passphrase.
#include <openssl/err.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <t42/crypto.h>
#include "crypto/ossl.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
  t42::fuzz::discard_stdout();
  openssl_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // A package's len field is 16 bits.
  if (size > 0xFFFF) return -1;
  const int len = static_cast<int>(size);
  // Exactly len + 1 bytes, so a write past the terminator is caught.
  std::vector<char> text(size + 1, 'x');
  if (bin2pem(data, len, text.data()) != len) t42::fuzz::fail("bin2pem result");
  if (text[size] != '\0') t42::fuzz::fail("bin2pem terminator");

  const t42::ossl::PkeyPtr key(load_privkey_mem(text.data(), len, t42::fuzz::kPassphrase));
  ERR_clear_error();
  return 0;
}
