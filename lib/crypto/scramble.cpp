// The scrambled PEM form in which a private key travels inside an update
// package: line feeds become zero bytes, every other byte is shifted down by
// the build's constant K (modulo 256).
#include <cstddef>
#include <cstring>

#include <t42/crypto.h>

namespace {

// Checked at configure time to be a byte that PEM text never holds, so the
// two directions are exact inverses.
constexpr unsigned char kScrambleK = CRYPTO_SCRAMBLE_K;
constexpr unsigned char kLineFeed = '\n';

}  // namespace

extern "C" int pem2bin(const char *text, unsigned char *out) {
  const std::size_t length = std::strlen(text);
  for (std::size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    out[i] = byte == kLineFeed ? 0 : static_cast<unsigned char>(byte - kScrambleK);
  }
  return static_cast<int>(length);
}

extern "C" int bin2pem(const unsigned char *bin, int len, char *out) {
  // A negative length is no input: terminate at the start instead of
  // writing in front of the buffer.
  if (len < 0) {
    out[0] = '\0';
    return 0;
  }
  for (int i = 0; i < len; ++i) {
    const unsigned char byte = bin[i];
    out[i] =
        static_cast<char>(byte == 0 ? kLineFeed : static_cast<unsigned char>(byte + kScrambleK));
  }
  out[len] = '\0';
  return len;
}
