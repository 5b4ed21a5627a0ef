/*
 * Checks the text helpers: hex and MAC printing, replacing, capitals, character counting, decimal
 * widths and powers, number lists and percent decoding. Printing functions are run under capture
 * and compared character by character, blanks and tabs included. The others are driven by tables
 * of cases, with SCOPED_TRACE naming the case that failed. Where a function fills a caller's
 * array, the array starts out with a marker value, so a write past the reported count shows up.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <t42/utils.h>
#include "test_support.h"

namespace {

using t42::test::capture;

// Takes len apart from the vector's size, so that a test can pass 0 or a negative length with real
// data behind it. The error stream must stay empty in every use.
std::string dump(const std::vector<unsigned char> &bytes, int len) {
  const auto result = capture([&] { print_hex(bytes.data(), len); });
  EXPECT_EQ(result.err, "");
  return result.out;
}

std::string repeat(const std::string &piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(PrintHex, ShortLineKeepsFillersAndExtraBlanks) {
  // A line has room for 16 bytes in two halves of eight. Three bytes leave five fillers in the
  // first half, then comes the blank between the halves, eight fillers for the second half, and a
  // blank before the text column.
  const std::string expected =
      "\n\t0000:\t 41 42 43 " + repeat("\t ", 5) + " " + repeat("\t ", 8) + " ABC\n";
  EXPECT_EQ(dump({0x41, 0x42, 0x43}, 3), expected);
}

TEST(PrintHex, SecondLineAndUnprintableBytes) {
  std::vector<unsigned char> bytes;
  // Pushes 0x00 to 0x10, which is 17 bytes: one full line and one byte on the next, at offset
  // 0010. All of them are control characters, so the text column shows only dots.
  for (unsigned char b = 0; b <= 0x10; ++b) bytes.push_back(b);
  const std::string expected = "\n\t0000:\t 00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  " +
                               repeat(".", 16) + "\n\t0010:\t 10 " + repeat("\t ", 7) + " " +
                               repeat("\t ", 8) + " .\n";
  EXPECT_EQ(dump(bytes, 17), expected);
}

TEST(PrintHex, HighBytesAndWideOffsets) {
  // 0xFF is hex ff and not printable; offsets past 0xFFFF take five digits.
  std::vector<unsigned char> bytes(0x10000 + 1, 'z');
  // The last of 65537 bytes has offset 0x10000, the first that needs five digits, and sits alone
  // on its line. The line before it starts at fff0 and holds only 'z', which is 7a.
  bytes.back() = 0xFF;
  const std::string out = dump(bytes, static_cast<int>(bytes.size()));
  const std::string last_line =
      "\n\t10000:\t ff " + repeat("\t ", 7) + " " + repeat("\t ", 8) + " .\n";
  // Without this check a shorter output would make the subtraction below wrap around, and substr
  // would throw.
  ASSERT_GE(out.size(), last_line.size());
  EXPECT_EQ(out.substr(out.size() - last_line.size()), last_line);
  EXPECT_NE(out.find("\n\tfff0:\t 7a 7a"), std::string::npos);
}

TEST(PrintHex, PrintsNothingForNoBytes) {
  const std::vector<unsigned char> bytes{1, 2};
  EXPECT_EQ(dump(bytes, 0), "");
  EXPECT_EQ(dump(bytes, -1), "");
  // A null pointer with a positive length must print nothing as well.
  EXPECT_EQ(capture([] { print_hex(nullptr, 4); }).out, "");
}

TEST(PrintMac, LowerCaseWithoutLineEnd) {
  const unsigned char mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0xFE};
  EXPECT_EQ(capture([&] { print_mac(mac); }).out, "00:1a:2b:3c:4d:fe");
}

TEST(StrReplace, Cases) {
  struct Case {
    const char *pattern, *replacement, *src, *expected;
  };
  // In the first case the match at index 0 uses up two letters, the search goes on at index 2, and
  // the single "a" left there is kept: "b" + "a".
  const Case cases[] = {
      {"aa", "b", "aaa", "ba"},  // from the left, no overlap
      {"o", "0", "foo boo", "f00 b00"},
      {"xyz", "Q", "abc", "abc"},         // no occurrence: a copy
      {"ab", "", "abcabab", "c"},         // empty replacement removes
      {"a", "long", "a-a", "long-long"},  // growth
      {"", "x", "abc", "abc"},            // empty pattern: a copy
      {"abc", "x", "", ""},
      {"\xC3\xB1", "n", "a\xC3\xB1o", "ano"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("pattern '") + c.pattern + "' src '" + c.src + "'");
    // The caller owns the result and releases it with free, hence the deleter.
    const std::unique_ptr<char, decltype(&std::free)> result(
        str_replace(c.pattern, c.replacement, c.src), &std::free);
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result.get(), c.expected);
    // Even when nothing was replaced the result must be a block of its own: src is a string
    // literal here, and freeing it would be undefined.
    EXPECT_NE(static_cast<const void *>(result.get()), static_cast<const void *>(c.src));
  }
}

TEST(SetMayusculas, Cases) {
  const struct {
    std::string text, expected;
  } cases[] = {
      {"abc-Def1", "ABC-DEF1"},
      {"", ""},
      {"z\xE9\xFF!", "Z\xE9\xFF!"},  // only a to z have capitals in the default locale
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // The function changes the text in place, so it works on a copy and the table stays as it is.
    std::string text = c.text;
    setMayusculas(text.data());
    EXPECT_EQ(text, c.expected);
  }
}

TEST(GetLenString, CountsByLeadBytes) {
  // The lead byte tells how many bytes to step over, and what those bytes are is not checked. In
  // the last case C3 takes the "a" with it and E2 takes two more bytes, which makes 2. Some
  // literals are split because a hex escape swallows every hex digit after it: "\xB1b" would be
  // one escape.
  const struct {
    const char *text;
    int expected;
  } cases[] = {
      {"", 0},
      {"a\xC3\xB1"
       "b",
       3},
      {"\x80", 1},       // stray continuation byte
      {"a\xE2\x82", 2},  // sequence cut short by the end
      {"\xF0\x9F\x98\x80", 1},
      {"\xFF"
       "abc",
       1},  // a lead byte skips whatever follows
      {"\xC3"
       "a\xE2\x82\xAC",
       2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(
        t42::test::hex(reinterpret_cast<const unsigned char *>(c.text), std::strlen(c.text)));
    EXPECT_EQ(getLenString(c.text), c.expected);
  }
}

TEST(Numbers, NumDigitsAndPot10) {
  // Zero and negative values count as one digit, the minus sign and the size notwithstanding.
  const struct {
    int value, digits;
  } widths[] = {{0, 1},  {-5, 1},  {INT_MIN, 1},   {9, 1},           {10, 2},
                {99, 2}, {100, 3}, {999999999, 9}, {1000000000, 10}, {INT_MAX, 10}};
  for (const auto &c : widths) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(num_digits(c.value), c.digits);
  }
  // Negative exponents give 1, like exponent 0. 10^9 is the last power that fits in a 32-bit int.
  const struct {
    int exp, power;
  } powers[] = {{INT_MIN, 1},  {-3, 1},           {0, 1}, {1, 10}, {5, 100000}, {9, 1000000000},
                {10, INT_MAX}, {INT_MAX, INT_MAX}};  // saturation past 10^9
  for (const auto &c : powers) {
    SCOPED_TRACE(c.exp);
    EXPECT_EQ(pot10(c.exp), c.power);
  }
}

TEST(Str2ArrayInt, Cases) {
  // Empty pieces are skipped and take no slot, so "1,-2,,30" gives three numbers. A piece that
  // does not start with a number gives 0, and "12ab" keeps its leading 12.
  const struct {
    std::string text;
    int capacity;
    std::vector<int> expected;
  } cases[] = {
      {"1,-2,,30", 8, {1, -2, 30}},
      {"1,2,3", 2, {1, 2}},
      {",,,", 8, {}},
      {"", 8, {}},
      {" 7, +8,x9,12ab", 8, {7, 8, 0, 12}},
      {"99999999999,-99999999999", 8, {INT_MAX, INT_MIN}},  // saturates, as on the unit
      {"5,6", 0, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("'" + c.text + "' capacity " + std::to_string(c.capacity));
    std::string text = c.text;
    // Nine elements are one more than the largest capacity used, so the marker after the last
    // stored number exists even when the array is full.
    std::vector<int> array(9, -777);
    const int stored = str2arrayint(text.data(), array.data(), c.capacity);
    ASSERT_EQ(stored, static_cast<int>(c.expected.size()));
    EXPECT_EQ(std::vector<int>(array.begin(), array.begin() + stored), c.expected);
    EXPECT_EQ(array[static_cast<std::size_t>(stored)], -777);  // nothing past the count
  }
}

TEST(Str2ArrayHex, Cases) {
  using Bytes = std::vector<unsigned char>;
  // The prefix picks the base: 0x1f is hex, 010 is octal 8, and ff without a prefix is no number
  // and gives 0. Only the low eight bits are kept, so 0x1ff and -1 both end as FF.
  const struct {
    std::string text;
    int capacity;
    Bytes expected;
  } cases[] = {
      {"0x1f,010,255,0x1ff", 8, {0x1F, 0x08, 0xFF, 0xFF}},
      {"ff,0XAb,-1", 8, {0x00, 0xAB, 0xFF}},
      {"0xFFFFFFFF00", 8, {0xFF}},  // saturates at 0x7FFFFFFF first, as on the unit
      {"1,2,3", 1, {1}},
      {",", 8, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    std::string text = c.text;
    Bytes array(9, 0xEE);
    const int stored = str2arrayhex(text.data(), array.data(), c.capacity);
    ASSERT_EQ(stored, static_cast<int>(c.expected.size()));
    EXPECT_EQ(Bytes(array.begin(), array.begin() + stored), c.expected);
    EXPECT_EQ(array[static_cast<std::size_t>(stored)], 0xEE);
  }
}

TEST(DecodeData, Cases) {
  // Expected texts are built with an explicit length, because they hold zero bytes that would
  // otherwise end them early. "a+b%41" counts four characters plus the terminating zero, hence 5.
  const struct {
    std::string text;
    int expected_count;
    std::string expected;  // bytes produced, the terminating zero included
  } cases[] = {
      {"a+b%41", 5, std::string("a bA\0", 5)}, {"", 1, std::string("\0", 1)},
      {"a%00b", 4, std::string("a\0b\0", 4)},  {"%4a%4A%ff", 4, std::string("\x4A\x4A\xFF\0", 4)},
      {"++", 3, std::string("  \0", 3)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // With a null output the function only counts, and the count must match that of the real run.
    EXPECT_EQ(decode_data(c.text.c_str(), nullptr), c.expected_count);
    std::string out(c.text.size() + 1, '#');
    ASSERT_EQ(decode_data(c.text.c_str(), out.data()), c.expected_count);
    EXPECT_EQ(out.substr(0, c.expected.size()), c.expected);
    // In place, on the encoded text itself.
    std::string in_place = c.text;
    // Decoding may overwrite its own input, since an escape turns three characters into one and
    // the result never gets longer than the source.
    ASSERT_EQ(decode_data(in_place.c_str(), in_place.data()), c.expected_count);
    EXPECT_EQ(std::string(in_place.c_str(), c.expected.size()), c.expected);
  }
}

TEST(DecodeData, BadEscapesFailAndNeverReadPastTheEnd) {
  for (const std::string bad : {"%4g", "%4", "%", "ab%", "%g4", "x%%41"}) {
    SCOPED_TRACE(bad);
    // An exactly sized heap copy, so a read past the zero shows under ASan.
    const auto text = std::make_unique<char[]>(bad.size() + 1);
    std::memcpy(text.get(), bad.c_str(), bad.size() + 1);
    EXPECT_EQ(decode_data(text.get(), nullptr), -1);
  }
  // What came before the bad escape stays, with no terminating zero.
  char out[8] = "#######";
  EXPECT_EQ(decode_data("ab+%zz", out), -1);
  // "a", "b" and the blank from "+" were written before %zz failed, and the fourth character is
  // still the filler.
  EXPECT_EQ(std::string(out, 4), "ab #");
}

}  // namespace
