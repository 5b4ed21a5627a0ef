// Base32 with RFC 4648's alphabet and bit order, where a last short group is
// zero-filled and written as a full group of eight symbols (no '='). Both
// directions work a whole group at a time through a 40-bit word; decoding
// looks every symbol up in one 256-entry table.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "crypto.h"

namespace {

constexpr std::size_t kGroupBytes = 5;
constexpr std::size_t kGroupSymbols = 8;
constexpr unsigned kSymbolBits = 5;

constexpr std::string_view kAlphabetText = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The alphabet, exactly 32 entries and no terminator.
constexpr std::array<char, 32> b32 = [] {
  std::array<char, 32> table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = kAlphabetText[i];
  return table;
}();

// Symbol values by character; kInvalid (high bit set) marks every other byte,
// so one OR over a group tells whether any of its symbols was bad.
constexpr std::uint8_t kInvalid = 0x80;
constexpr std::array<std::uint8_t, 256> kDecodeTable = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < b32.size(); ++i) {
    table[static_cast<unsigned char>(b32[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}();

// Characters that may stand between groups (never inside one).
constexpr bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\\';
}

void encode_group(const unsigned char *in, char *out) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < kGroupBytes; ++i) word = (word << 8) | in[i];
  for (std::size_t i = 0; i < kGroupSymbols; ++i) {
    const auto shift = kSymbolBits * static_cast<unsigned>(kGroupSymbols - 1 - i);
    out[i] = b32[(word >> shift) & 0x1F];
  }
}

void store_group(std::uint64_t word, unsigned char *out) {
  for (std::size_t i = 0; i < kGroupBytes; ++i) {
    out[i] = static_cast<unsigned char>(word >> (8 * (kGroupBytes - 1 - i)));
  }
}

}  // namespace

extern "C" int pos_b32(char c) {
  for (std::size_t i = 0; i < b32.size(); ++i) {
    if (b32[i] == c) return static_cast<int>(i);
  }
  return -1;
}

extern "C" int base32_encode(const unsigned char *data, int len, char *out, int *outlen) {
  const std::size_t size = len > 0 ? static_cast<std::size_t>(len) : 0;
  const std::size_t whole = size - size % kGroupBytes;
  std::size_t written = 0;
  for (std::size_t pos = 0; pos < whole; pos += kGroupBytes, written += kGroupSymbols) {
    encode_group(data + pos, out + written);
  }
  if (whole < size) {
    unsigned char last[kGroupBytes] = {};
    std::memcpy(last, data + whole, size - whole);
    encode_group(last, out + written);
    written += kGroupSymbols;
  }
  out[written] = '\0';
  *outlen = static_cast<int>(written);
  return static_cast<int>(written);
}

extern "C" int base32_decode(const char *text, int len, unsigned char *out, int *outlen) {
  const std::size_t size = len > 0 ? static_cast<std::size_t>(len) : 0;
  std::size_t written = 0;
  *outlen = 0;
  std::size_t pos = 0;
  while (pos < size) {
    while (pos < size && is_separator(text[pos])) ++pos;
    if (pos == size) break;

    // A group cut short by the end of the text reads zero values past it.
    const char *group = text + pos;
    char last[kGroupSymbols];
    if (size - pos < kGroupSymbols) {
      std::memset(last, b32[0], sizeof last);
      std::memcpy(last, group, size - pos);
      group = last;
    }
    std::uint64_t word = 0;
    std::uint8_t bad = 0;
    for (std::size_t i = 0; i < kGroupSymbols; ++i) {
      const std::uint8_t value = kDecodeTable[static_cast<unsigned char>(group[i])];
      bad |= value;
      word = (word << kSymbolBits) | value;
    }
    if ((bad & kInvalid) != 0) {
      *outlen = static_cast<int>(written);
      return -1;
    }
    store_group(word, out + written);
    written += kGroupBytes;
    pos += kGroupSymbols;
  }
  out[written] = 0;
  *outlen = static_cast<int>(written);
  const void *first_zero = std::memchr(out, 0, written);
  return static_cast<int>(first_zero != nullptr
                              ? static_cast<const unsigned char *>(first_zero) - out
                              : static_cast<std::ptrdiff_t>(written));
}
