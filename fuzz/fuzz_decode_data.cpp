// decode_data on arbitrary text: the counting call (null output) sizes the
// buffer exactly, the decoding call fills it, and decoding in place agrees.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <t42/utils.h>
#include "fuzz_support.h"

using t42::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // A text ends at its first zero byte.
  const std::string text(reinterpret_cast<const char *>(data),
                         strnlen(reinterpret_cast<const char *>(data), size));

  const int counted = decode_data(text.c_str(), nullptr);
  if (counted == -1) {
    std::vector<char> out(text.size() + 1);
    if (decode_data(text.c_str(), out.data()) != -1) fail("counting failed, decoding did not");
    return 0;
  }
  if (counted < 1 || static_cast<std::size_t>(counted) > text.size() + 1) fail("count");

  std::vector<char> out(static_cast<std::size_t>(counted));
  if (decode_data(text.c_str(), out.data()) != counted) fail("decoding and counting differ");
  if (out.back() != '\0') fail("terminator");

  std::vector<char> in_place(text.c_str(), text.c_str() + text.size() + 1);
  if (decode_data(in_place.data(), in_place.data()) != counted ||
      std::memcmp(in_place.data(), out.data(), out.size()) != 0) {
    fail("decoding in place differs");
  }
  return 0;
}
