// Hex dumps, text editing, UTF-8 lengths, decimal widths, list parsing and
// URL-style decoding. Every byte is taken as unsigned, for the character
// classes and case mapping as well.
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <t42/utils.h>

namespace {

constexpr int kBytesPerLine = 16;
constexpr char kSeparators[] = ",";

unsigned char byte_at(const char *text, std::size_t pos) noexcept {
  return static_cast<unsigned char>(text[pos]);
}

// strtol as the unit's C library computes it: its long has 32 bits, so a
// value out of that range saturates. The host's wider long is brought to the
// same result.
std::int32_t parse_long32(const char *field, int base) noexcept {
  const long value = std::strtol(field, nullptr, base);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

// The loop shared by the list parsers: strtok over ",", at most capacity
// fields converted and stored.
template <typename Element, typename Convert>
int parse_list(char *text, Element *array, int capacity, Convert convert) noexcept {
  int stored = 0;
  for (char *field = std::strtok(text, kSeparators); field != nullptr && stored < capacity;
       field = std::strtok(nullptr, kSeparators)) {
    array[stored++] = convert(field);
  }
  return stored;
}

// Bytes that a UTF-8 sequence occupies, judged by its lead byte alone.
std::size_t utf8_step(unsigned char lead) noexcept {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

extern "C" void print_hex(const unsigned char *buf, int len) {
  if (buf == nullptr || len <= 0) return;
  for (int offset = 0;; offset += kBytesPerLine) {
    const int remaining = len - offset;
    const int in_line = remaining < kBytesPerLine ? remaining : kBytesPerLine;
    std::printf("\n\t%04x:\t ", static_cast<unsigned>(offset));
    for (int column = 0; column < kBytesPerLine; ++column) {
      if (column < in_line) {
        std::printf("%02x ", static_cast<unsigned>(buf[offset + column]));
      } else {
        std::fputs("\t ", stdout);
      }
      if (column == 7 || column == 15) std::putchar(' ');
    }
    for (int column = 0; column < in_line; ++column) {
      const unsigned char byte = buf[offset + column];
      std::putchar(std::isprint(byte) ? byte : '.');
    }
    // Checked before the offset moves on, so it never passes INT_MAX.
    if (remaining <= kBytesPerLine) break;
  }
  std::putchar('\n');
}

extern "C" void print_mac(const unsigned char *mac) {
  std::printf("%02x:%02x:%02x:%02x:%02x:%02x", static_cast<unsigned>(mac[0]),
              static_cast<unsigned>(mac[1]), static_cast<unsigned>(mac[2]),
              static_cast<unsigned>(mac[3]), static_cast<unsigned>(mac[4]),
              static_cast<unsigned>(mac[5]));
}

extern "C" char *str_replace(const char *pattern, const char *replacement, const char *src) {
  const std::size_t pattern_len = std::strlen(pattern);
  const std::size_t replacement_len = std::strlen(replacement);
  const std::size_t src_len = std::strlen(src);

  // An empty pattern matches nowhere in particular: the result is a copy.
  std::size_t count = 0;
  if (pattern_len > 0) {
    for (const char *hit = std::strstr(src, pattern); hit != nullptr;
         hit = std::strstr(hit + pattern_len, pattern)) {
      ++count;
    }
  }

  // Each occurrence is at least pattern_len bytes of src, so only growth can
  // overflow; a result that large cannot be allocated anyway.
  std::size_t result_len = src_len - count * pattern_len;
  if (count > 0 && replacement_len > 0) {
    if (replacement_len > (SIZE_MAX - 1 - result_len) / count) return nullptr;
    result_len += count * replacement_len;
  }
  auto *result = static_cast<char *>(std::malloc(result_len + 1));
  if (result == nullptr) return nullptr;

  char *out = result;
  const char *rest = src;
  for (std::size_t i = 0; i < count; ++i) {
    const char *hit = std::strstr(rest, pattern);
    const auto before = static_cast<std::size_t>(hit - rest);
    std::memcpy(out, rest, before);
    out += before;
    std::memcpy(out, replacement, replacement_len);
    out += replacement_len;
    rest = hit + pattern_len;
  }
  std::memcpy(out, rest, src_len - static_cast<std::size_t>(rest - src) + 1);
  return result;
}

extern "C" void setMayusculas(char *text) {
  for (; *text != '\0'; ++text) {
    *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
  }
}

extern "C" int getLenString(const char *text) {
  const std::size_t length = std::strlen(text);
  int characters = 0;
  // The bytes a step skips are not looked at: a sequence cut short by the end
  // still counts as one character, and the walk never reads past the zero.
  for (std::size_t pos = 0; pos < length; pos += utf8_step(byte_at(text, pos))) {
    ++characters;
  }
  return characters;
}

extern "C" int num_digits(int value) {
  constexpr int kBounds[] = {10,      100,      1000,      10000,     100000,
                             1000000, 10000000, 100000000, 1000000000};
  int digits = 1;
  for (const int bound : kBounds) {
    if (value < bound) break;
    ++digits;
  }
  return digits;
}

extern "C" int pot10(int exp) {
  if (exp <= 0) return 1;
  // 10^10 and above do not fit in an int: saturate rather than wrap.
  if (exp >= 10) return INT_MAX;
  int power = 1;
  for (int i = 0; i < exp; ++i) power *= 10;
  return power;
}

extern "C" int str2arrayint(char *text, int *array, int capacity) {
  // atoi's result for a number out of range is undefined; the unit's atoi
  // saturates, and so does this.
  return parse_list(text, array, capacity,
                    [](const char *field) { return parse_long32(field, 10); });
}

extern "C" int str2arrayhex(char *text, unsigned char *array, int capacity) {
  return parse_list(text, array, capacity, [](const char *field) {
    return static_cast<unsigned char>(static_cast<std::uint32_t>(parse_long32(field, 0)));
  });
}

extern "C" int decode_data(const char *text, char *out) {
  const std::size_t length = std::strlen(text);
  std::size_t produced = 0;
  // Up to and including the terminating zero. Decoding in place is safe: the
  // output position never passes the input position, and an escape's digits
  // are read before anything is stored.
  for (std::size_t pos = 0; pos <= length; ++pos) {
    unsigned char byte = byte_at(text, pos);
    if (byte == '+') {
      byte = ' ';
    } else if (byte == '%') {
      // The second digit is looked at only when the first is one, so a '%'
      // at the end never reads past the terminating zero.
      if (!std::isxdigit(byte_at(text, pos + 1)) || !std::isxdigit(byte_at(text, pos + 2))) {
        return -1;
      }
      const char digits[] = {text[pos + 1], text[pos + 2], '\0'};
      byte = static_cast<unsigned char>(std::strtoul(digits, nullptr, 16));
      pos += 2;
    }
    if (out != nullptr) out[produced] = static_cast<char>(byte);
    ++produced;
  }
  return static_cast<int>(produced);
}
