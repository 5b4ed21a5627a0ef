/*
 * Checks base32_encode, base32_decode and pos_b32 against fixed vectors, malformed input, each
 * byte value and the output of coreutils. The helpers encode and decode call the C functions with
 * buffers of just the needed size, filled beforehand with a marker, and return the result, the
 * count and what was written. The decoder's two numbers are tested apart: the result stops at the
 * first zero byte, while the count covers whole groups.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <t42/crypto.h>
#include "test_support.h"

namespace {

using t42::test::Bytes;

// Neither zero nor a Base32 symbol, so a byte that was never written differs from fill, terminator
// and text.
constexpr unsigned char kUntouched = 0xEE;

struct Encoded {
  int result;
  int count;
  std::string text;
  bool terminated;
};

Encoded encode(const Bytes &data) {
  const auto len = static_cast<int>(data.size());
  // Each started group of 5 bytes takes 8 symbols, and one more char holds the terminator: 6 bytes
  // give (6 + 4) / 5 = 2 groups, so 17 chars.
  std::vector<char> out((data.size() + 4) / 5 * 8 + 1, static_cast<char>(kUntouched));
  // No call should give this count, so it shows when the function leaves the count unset.
  int count = -7;
  const int result = base32_encode(data.data(), len, out.data(), &count);
  // A negative count would turn into a huge size and index far outside the buffer.
  const auto written = static_cast<std::size_t>(std::max(count, 0));
  return {result, count, std::string(out.data(), written), out[written] == '\0'};
}

struct Decoded {
  int result;
  int count;
  Bytes out;  // the whole buffer, so bytes past the count can be checked
};

Decoded decode(const std::string &text) {
  // A short last group still needs room for 5 bytes: 5 characters give (5 + 7) / 8 = 1 group, so 6
  // bytes with the terminator.
  Decoded d{0, -7, Bytes((text.size() + 7) / 8 * 5 + 1, kUntouched)};  // the exact size asked for
  d.result = base32_decode(text.data(), static_cast<int>(text.size()), d.out.data(), &d.count);
  return d;
}

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// RFC 4648's vectors, with its "=" padding written as "A" (a zero value).
TEST(Base32, EncodesAndDecodesTheRfcVectors) {
  const struct {
    std::string plain;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "MYAAAAAA"},
      {"fo", "MZXQAAAA"},
      {"foo", "MZXW6AAA"},
      {"foob", "MZXW6YQA"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOIAAAAAA"},
      {"abc", "MFRGGAAA"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.plain);
    const Encoded e = encode(bytes(c.plain));
    EXPECT_EQ(e.text, c.text);
    EXPECT_EQ(e.count, static_cast<int>(c.text.size()));
    EXPECT_EQ(e.result, e.count);
    EXPECT_TRUE(e.terminated);

    const Decoded d = decode(c.text);
    EXPECT_EQ(d.result, static_cast<int>(c.plain.size()));
    // The count is a multiple of 5 whatever the plain length: "f" becomes 8 symbols and comes back
    // as 5 bytes, "f" and four zeros, with a result of 1.
    ASSERT_EQ(d.count, static_cast<int>(c.text.size() / 8 * 5));
    Bytes expected = bytes(c.plain);
    expected.resize(static_cast<std::size_t>(d.count), 0);  // zero fill of the last group
    expected.push_back(0);                                  // terminator
    EXPECT_EQ(Bytes(d.out.begin(), d.out.begin() + d.count + 1), expected);
  }
}

TEST(Base32, NoInputGivesOnlyTheTerminator) {
  // A negative length has to behave like an empty input, although the pointer leads to real data.
  for (const int len : {0, -1}) {
    SCOPED_TRACE(len);
    char text[4] = {'x', 'x', 'x', 'x'};
    int count = -7;
    EXPECT_EQ(base32_encode(reinterpret_cast<const unsigned char *>("abc"), len, text, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(text[0], '\0');

    unsigned char out[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
    count = -7;
    EXPECT_EQ(base32_decode("MFRGGAAA", len, out, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(out[0], 0);
    // Only the terminator may be written; the byte after it keeps its marker.
    EXPECT_EQ(out[1], kUntouched);
  }
}

TEST(Base32, DecodingReadsOnlyLenCharactersAndZeroFillsAShortGroup) {
  for (const std::string text : {"MFRGG", "MFRGGAAA"}) {
    SCOPED_TRACE(text);
    // The appended group is valid Base32, so a decoder that read past len would give more bytes
    // and a count above 5 instead of an error.
    const std::string unterminated = text + "MZXW6YTB";
    unsigned char out[16];
    std::fill(std::begin(out), std::end(out), kUntouched);
    int count = -7;
    EXPECT_EQ(base32_decode(unterminated.data(), static_cast<int>(text.size()), out, &count), 3);
    EXPECT_EQ(count, 5);
    // Seven bytes show each region: three of data, two of zero fill, the terminator, and one that
    // must stay untouched.
    EXPECT_EQ(Bytes(out, out + 7), (Bytes{'a', 'b', 'c', 0, 0, 0, kUntouched}));
  }
}

TEST(Base32, SkipsSeparatorsOnlyWhereAGroupBegins) {
  // "MZXW6YTB" decodes to the 5 bytes of "fooba" and "MFRGGAAA" to "abc" with two zeros, hence 8
  // and 10 for both together. When the second group is bad the result is -1, but the count still
  // tells the 5 bytes already decoded.
  const struct {
    std::string text;
    int result;
    int count;
  } cases[] = {
      {"MZXW6YTB\nMFRGGAAA", 8, 10},
      {"MZXW6YTB\n", 5, 5},
      {" \t\r\n\\MZXW6YTB \t\r\n\\", 5, 5},
      {" \t\r\n\\", 0, 0},
      {"MZXW6YTB\\\\MFRGG", 8, 10},  // separators, then a short group
      {"MFRGG\nAAA", -1, 0},         // a separator inside a group
      {"MZXW6YTBMFR GGAAA", -1, 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const Decoded d = decode(c.text);
    EXPECT_EQ(d.result, c.result);
    EXPECT_EQ(d.count, c.count);
  }
}

TEST(Base32, RejectsCharactersOutsideTheAlphabetAndKeepsEarlierGroups) {
  // The cases are real padding, lower case, the digits 1 and 8 that the alphabet lacks,
  // punctuation, an embedded zero byte and a byte above 127. The zero byte needs an explicit
  // length, or the string would end there; the last literal is split because "\xC1AA" would read
  // the A's as more hex digits.
  const std::string cases[] = {"MFRGG===",
                               "mfrggaaa",
                               "MFRGGAA1",
                               "MFRGGAA8",
                               "MFRG-AAA",
                               std::string("MFRGG\0AA", 8),
                               std::string("MFRGG\xC1") + "AA"};
  for (const std::string &bad : cases) {
    SCOPED_TRACE(testing::PrintToString(bad));
    // The bad group stands between two good ones: the first must be kept and the last must not be
    // decoded.
    const Decoded d = decode("MZXW6YTB" + bad + "MZXW6YTB");
    EXPECT_EQ(d.result, -1);
    ASSERT_EQ(d.count, 5);
    EXPECT_EQ(Bytes(d.out.begin(), d.out.begin() + 6), (Bytes{'f', 'o', 'o', 'b', 'a', kUntouched}))
        << "the group before stays, and no terminator is written";
  }
}

TEST(Base32, DecodeTableAgreesWithPosB32ForEveryByte) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  for (int i = 0; i < 256; ++i) {
    // Values above 127 become negative where char is signed, so this also covers table lookups
    // with such characters.
    const char c = static_cast<char>(i);
    SCOPED_TRACE(i);
    const auto at = alphabet.find(c);
    const int expected = at == std::string::npos ? -1 : static_cast<int>(at);
    ASSERT_EQ(pos_b32(c), expected);
    // The symbol in the second position of a group: valid exactly when pos_b32 knows it.
    const Decoded d = decode(std::string("A") + c + "AAAAAA");
    EXPECT_EQ(d.result == -1, expected == -1);
    if (expected >= 0) {
      // The first byte holds the 5 bits of "A", all zero, and then the top 3 of the second
      // symbol's 5 bits: "7" has the value 31, and 31 >> 2 gives 7.
      EXPECT_EQ(d.out[0], expected >> 2);
    }
  }
}

TEST(Base32, ResultStopsAtTheFirstZeroByteWhileTheCountCoversAll) {
  const Encoded e = encode(Bytes{'A', 0, 'B', 'C', 'D', 'E'});
  const Decoded d = decode(e.text);
  // The 6 bytes become 16 symbols and decode to 10 bytes. The zero at index 1 ends the result
  // there, so binary data must be measured by the count.
  EXPECT_EQ(d.result, 1);
  EXPECT_EQ(d.count, 10);
  EXPECT_EQ(Bytes(d.out.begin(), d.out.begin() + 7), (Bytes{'A', 0, 'B', 'C', 'D', 'E', 0}));
}

// An independent encoder: coreutils' base32, whose "=" padding becomes "A".
TEST(Base32, MatchesCoreutilsOnRandomData) {
  t42::test::ScratchDir dir;
  const std::string path = dir.file("data");
  std::vector<std::size_t> sizes;
  // Lengths 0 to 41 meet each remainder of a 5-byte group several times, with none to eight full
  // groups before it.
  for (std::size_t n = 0; n <= 41; ++n) sizes.push_back(n);
  sizes.push_back(100003);
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const Bytes data = t42::test::random_bytes(size, static_cast<unsigned>(size) + 7);
    t42::test::write_file(path, data);
    // -w0 turns off line wrapping, so the reference is one unbroken run of symbols like the
    // encoder's.
    const auto reference = t42::test::run_process({"/usr/bin/env", "base32", "-w0", path});
    ASSERT_EQ(reference.status, 0) << reference.err;
    std::string expected = reference.out;
    std::replace(expected.begin(), expected.end(), '=', 'A');

    const Encoded e = encode(data);
    ASSERT_EQ(e.text, expected);

    const Decoded d = decode(e.text);
    ASSERT_EQ(d.count, static_cast<int>(expected.size() / 8 * 5));
    Bytes padded = data;
    padded.resize(static_cast<std::size_t>(d.count), 0);
    EXPECT_EQ(Bytes(d.out.begin(), d.out.begin() + d.count), padded);
    const auto zero = std::find(padded.begin(), padded.end(), 0);
    // Random data may hold a zero byte anywhere, so the expected result is the place of the first
    // one, or the whole length when there is none.
    EXPECT_EQ(d.result, zero - padded.begin());
  }
}

}  // namespace
