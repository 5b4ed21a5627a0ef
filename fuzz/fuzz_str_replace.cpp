// str_replace on arbitrary texts, checked against a plain model: occurrences
// found from the left, never overlapping; an empty pattern copies the source.
// The first two bytes give the lengths of the pattern and the replacement
// (0 to 7), the rest is pattern, replacement, source.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <t42/utils.h>
#include "fuzz_support.h"

namespace {

std::string model(const std::string &pattern, const std::string &replacement,
                  const std::string &source) {
  if (pattern.empty()) return source;
  std::string result;
  std::size_t from = 0;
  for (std::size_t at; (at = source.find(pattern, from)) != std::string::npos;
       from = at + pattern.size()) {
    result.append(source, from, at - from).append(replacement);
  }
  return result.append(source, from);
}

// The bytes up to the first zero byte, at most size of them.
std::string c_text(const std::uint8_t *data, std::size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  return {text, strnlen(text, size)};
}

struct FreeDeleter {
  void operator()(char *p) const noexcept { std::free(p); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t pattern_len = std::min<std::size_t>(data[0] % 8, size - 2);
  const std::size_t replacement_len = std::min<std::size_t>(data[1] % 8, size - 2 - pattern_len);
  const std::uint8_t *at = data + 2;
  const std::string pattern = c_text(at, pattern_len);
  const std::string replacement = c_text(at + pattern_len, replacement_len);
  const std::size_t used = 2 + pattern_len + replacement_len;
  const std::string source = c_text(data + used, size - used);

  const std::unique_ptr<char, FreeDeleter> result(
      str_replace(pattern.c_str(), replacement.c_str(), source.c_str()));
  if (!result) t42::fuzz::fail("null result");
  if (model(pattern, replacement, source) != result.get())
    t42::fuzz::fail("differs from the model");
  return 0;
}
