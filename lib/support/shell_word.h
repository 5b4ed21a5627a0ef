// Paths put into shell command texts.
#pragma once

#include <string>
#include <string_view>

namespace t42 {

// One path as one shell word. Inside single quotes every character is
// literal; an embedded quote closes the quotes, is escaped and reopens them
// ('\''). A relative path is written as ./path (the same file), so that no
// tool takes it for an option ("-r") or, for tar, a remote "host:file".
inline std::string shell_path(std::string_view path) {
  std::string word = "'";
  if (!path.empty() && path.front() != '/') word += "./";
  for (const char c : path) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  word += '\'';
  return word;
}

}  // namespace t42
