// The parts of a path as text, without asking the file system: "a/b/c" is
// the name "c" in the folder "a/b".
#pragma once

#include <string>
#include <string_view>

namespace t42 {

// What follows the last slash: the whole path when it has none.
inline std::string_view name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The folder that holds name_of(path), as a system call takes it: "." for a
// path without a slash, "/" for a name at the root.
inline std::string folder_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace t42
