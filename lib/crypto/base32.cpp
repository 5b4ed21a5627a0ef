// Base32 with RFC 4648's alphabet and bit order, where a last short group is
// zero-filled and written as a full group of eight symbols (no '='). Both
// directions work a whole group at a time through a 40-bit word: encoding
// writes it as four symbol pairs from a 1024-entry table, decoding ORs eight
// lookups in 256-entry tables derived from the one symbol-value table.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <t42/crypto.h>

namespace {

constexpr std::size_t kGroupBytes = 5;
constexpr std::size_t kGroupSymbols = 8;

constexpr std::string_view kAlphabetText = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The alphabet, exactly 32 entries and no terminator.
constexpr std::array<char, 32> b32 = [] {
  std::array<char, 32> table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = kAlphabetText[i];
  return table;
}();

// The two symbols of every 10-bit value.
constexpr std::array<std::array<char, 2>, 1024> kPairTable = [] {
  std::array<std::array<char, 2>, 1024> table{};
  for (std::size_t v = 0; v < table.size(); ++v) table[v] = {b32[v >> 5], b32[v & 0x1F]};
  return table;
}();

// Symbol values by character; the separators that may stand between groups
// and all other characters are marked apart.
constexpr std::uint8_t kSeparator = 0x40;
constexpr std::uint8_t kInvalid = 0x80;
constexpr std::array<std::uint8_t, 256> kDecodeTable = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (const char c : {' ', '\t', '\n', '\r', '\\'})
    table[static_cast<unsigned char>(c)] = kSeparator;
  for (std::size_t i = 0; i < b32.size(); ++i) {
    table[static_cast<unsigned char>(b32[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}();

template <typename T>
T big_endian(T value) {
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof(T) == 8) return __builtin_bswap64(value);
    if constexpr (sizeof(T) == 4) return __builtin_bswap32(value);
  }
  return value;
}

// The 40 bits of the group at in, from 8 readable bytes (memcpy compiles to
// one unaligned load).
std::uint64_t load_group(const unsigned char *in) {
  std::uint64_t word = 0;
  std::memcpy(&word, in, sizeof word);
  return big_endian(word) >> 24;
}

void encode_group(std::uint64_t word, char *out) {
  std::memcpy(out + 0, kPairTable[(word >> 30) & 0x3FF].data(), 2);
  std::memcpy(out + 2, kPairTable[(word >> 20) & 0x3FF].data(), 2);
  std::memcpy(out + 4, kPairTable[(word >> 10) & 0x3FF].data(), 2);
  std::memcpy(out + 6, kPairTable[word & 0x3FF].data(), 2);
}

// kPlaced[i][c]: the value of character c as the i-th symbol of a group,
// already shifted to its place in the group's 40 bits, so a group decodes to
// the OR of eight lookups. Every other character sets the top bit.
constexpr std::uint64_t kNotSymbolBit = std::uint64_t{1} << 63;
constexpr auto kPlaced = [] {
  std::array<std::array<std::uint64_t, 256>, kGroupSymbols> tables{};
  for (std::size_t i = 0; i < kGroupSymbols; ++i) {
    const auto shift = 5 * (kGroupSymbols - 1 - i);
    for (std::size_t c = 0; c < 256; ++c) {
      const std::uint8_t value = kDecodeTable[c];
      tables[i][c] = value < b32.size() ? std::uint64_t{value} << shift : kNotSymbolBit;
    }
  }
  return tables;
}();

// The 40 bits of the eight symbols at group, or a word with kNotSymbolBit.
std::uint64_t decode_group(const unsigned char *group) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < kGroupSymbols; ++i) word |= kPlaced[i][group[i]];
  return word;
}

// Exactly five bytes, so that when a later group fails nothing past the
// last good group has been touched.
void store_group(std::uint64_t word, unsigned char *out) {
  const auto high = big_endian(static_cast<std::uint32_t>(word >> 8));
  std::memcpy(out, &high, sizeof high);
  out[4] = static_cast<unsigned char>(word);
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
  std::size_t pos = 0;
  std::size_t written = 0;
  // The word load reads three bytes past the group.
  for (; size - pos >= sizeof(std::uint64_t); pos += kGroupBytes, written += kGroupSymbols) {
    encode_group(load_group(data + pos), out + written);
  }
  for (; pos < size; pos += kGroupBytes, written += kGroupSymbols) {
    unsigned char last[sizeof(std::uint64_t)] = {};
    std::memcpy(last, data + pos, size - pos < kGroupBytes ? size - pos : kGroupBytes);
    encode_group(load_group(last), out + written);
  }
  out[written] = '\0';
  *outlen = static_cast<int>(written);
  return static_cast<int>(written);
}

extern "C" int base32_decode(const char *text, int len, unsigned char *out, int *outlen) {
  const std::size_t size = len > 0 ? static_cast<std::size_t>(len) : 0;
  const auto *in = reinterpret_cast<const unsigned char *>(text);
  std::size_t written = 0;
  *outlen = 0;
  std::size_t pos = 0;
  while (pos < size) {
    // A group cut short by the end of the text reads zero values past it.
    const unsigned char *group = in + pos;
    unsigned char last[kGroupSymbols];
    if (size - pos < kGroupSymbols) {
      std::memset(last, b32[0], sizeof last);
      std::memcpy(last, group, size - pos);
      group = last;
    }
    const std::uint64_t word = decode_group(group);
    if ((word & kNotSymbolBit) != 0) {
      if (kDecodeTable[group[0]] == kSeparator) {  // skipped only where a group begins
        while (pos < size && kDecodeTable[in[pos]] == kSeparator) ++pos;
        continue;
      }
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
