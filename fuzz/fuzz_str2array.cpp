// str2arrayint and str2arrayhex on arbitrary text. The first byte picks the
// array's capacity (0 to 31); the arrays are exactly that long, so a store
// past the capacity is caught.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <t42/utils.h>
#include "fuzz_support.h"

using t42::fuzz::fail;

namespace {

// Fields as strtok sees them: runs of commas separate, empty fields vanish.
int count_fields(const std::string &text) {
  int fields = 0;
  bool in_field = false;
  for (const char c : text) {
    if (c == ',') {
      in_field = false;
    } else if (!in_field) {
      in_field = true;
      ++fields;
    }
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const int capacity = data[0] % 32;
  const char *rest = reinterpret_cast<const char *>(data + 1);
  const std::string text(rest, strnlen(rest, size - 1));
  const int expected = std::min(count_fields(text), capacity);

  const auto capacity_size = static_cast<std::size_t>(capacity);
  std::vector<char> ints_text(text.c_str(), text.c_str() + text.size() + 1);
  std::vector<int> ints(capacity_size);
  if (str2arrayint(ints_text.data(), ints.data(), capacity) != expected) fail("str2arrayint count");

  std::vector<char> hex_text(text.c_str(), text.c_str() + text.size() + 1);
  std::vector<unsigned char> bytes(capacity_size);
  if (str2arrayhex(hex_text.data(), bytes.data(), capacity) != expected) fail("str2arrayhex count");
  return 0;
}
