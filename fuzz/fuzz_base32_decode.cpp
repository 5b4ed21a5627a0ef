// base32_decode on arbitrary text, with the output buffer of exactly the
// documented size. A successful decode must survive encode and decode again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <t42/crypto.h>
#include "fuzz_support.h"

using t42::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // Returning -1 keeps the input out of the corpus; the cap also lets the size fit an int.
  if (size > 1 << 16) return -1;
  const int len = static_cast<int>(size);
  // The text is not terminated: len alone bounds it.
  const std::vector<char> text(data, data + size);
  // Five bytes for each started group of eight symbols, plus the terminator: 9 symbols give 5 * 2
  // + 1 = 11.
  const std::size_t capacity = 5 * ((size + 7) / 8) + 1;
  std::vector<unsigned char> out(capacity);
  // A negative start value makes the next check fail if the decoder never sets the length, even
  // when it returns -1.
  int outlen = -7;
  const int result = base32_decode(text.data(), len, out.data(), &outlen);
  if (outlen < 0 || outlen % 5 != 0 || static_cast<std::size_t>(outlen) >= capacity) {
    fail("length count");
  }
  if (result < 0) {
    if (result != -1) fail("failure result");
    return 0;
  }
  if (out[static_cast<std::size_t>(outlen)] != 0) fail("terminator");
  // Decoded bytes may include zeros, so result can be smaller than outlen; the encoding below
  // therefore takes outlen.
  if (result != static_cast<int>(std::strlen(reinterpret_cast<const char *>(out.data())))) {
    fail("result is not the length before the first zero byte");
  }

  // outlen is a multiple of 5 here, so the division is exact: 10 bytes need 16 symbols and a
  // terminator.
  std::vector<char> encoded(8 * (static_cast<std::size_t>(outlen) / 5) + 1);
  int symbols = -7;
  const int encoded_len = base32_encode(out.data(), outlen, encoded.data(), &symbols);
  if (encoded_len != symbols || static_cast<std::size_t>(symbols) + 1 != encoded.size()) {
    fail("encode length");
  }
  std::vector<unsigned char> again(static_cast<std::size_t>(outlen) + 1);
  int again_len = -7;
  // again.size() is outlen + 1, so the comparison covers the terminator too.
  if (base32_decode(encoded.data(), symbols, again.data(), &again_len) != result ||
      again_len != outlen || std::memcmp(again.data(), out.data(), again.size()) != 0) {
    fail("decode(encode(decode(text))) differs from decode(text)");
  }
  return 0;
}
