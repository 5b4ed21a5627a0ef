/*
 * Brings archive entry names into the relative form that the node table expects, checks that a
 * path has this form, and prepares paths for messages. normalise_entry_name drops harmless parts
 * and fails on the rest, while is_normal_path changes nothing and only answers.
 */
#include "paths.h"

#include <cerrno>
#include <climits>

#include "support/error.h"

namespace t42::install {

std::string normalise_entry_name(std::string_view name) {
  std::string path;
  std::size_t start = 0;
  // The end itself is still a valid start: "usr/" gives an empty last component there, which is
  // skipped.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view component = name.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      fail(EINVAL, printable(name) + ": refused: a \"..\" component leads out of the root");
    }
    // Refused at any depth, not just at the top, because another file system with a state folder
    // of its own may be mounted further down.
    if (component == kStateFolderName) {
      fail(EINVAL, printable(name) + ": refused: " + std::string(kStateFolderName) +
                       " holds the install's own state");
    }
    if (component.size() > NAME_MAX) {
      fail(ENAMETOOLONG, printable(name) + ": refused: a name of " +
                             std::to_string(component.size()) +
                             " bytes, more than a folder holds (" + std::to_string(NAME_MAX) + ")");
    }
    if (!path.empty()) path += '/';
    path += component;
  }
  return path;
}

bool is_normal_path(std::string_view path) {
  if (path.empty()) return true;
  if (path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  // Running up to the end makes a trailing slash count: "a/" has an empty second component and is
  // not normal.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (component.empty() || component == "." || component == ".." ||
        component == kStateFolderName) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

std::string_view parent_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string printable(std::string_view text) {
  std::string out(text);
  for (char &c : out) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 names
    // would turn into question marks.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

std::string shown_path(std::string_view root, std::string_view path) {
  std::string shown = printable(root);
  if (path.empty()) return shown;
  // A root of "/" already ends in the slash, so "usr" is shown as "/usr" and not "//usr".
  if (shown.empty() || shown.back() != '/') shown += '/';
  return shown + printable(path);
}

}  // namespace t42::install
