// Entry names of an archive as paths relative to the root, and paths as the
// messages show them.
#pragma once

#include <string>
#include <string_view>

namespace t42::install {

// The name of the folder that holds the install's state and staging at the
// top of each file system it writes to. No entry may name it.
inline constexpr std::string_view kStateFolderName = ".t42-update";

// An entry's name as a path relative to the root, without a leading "./" or
// "/", empty or "." components, or a trailing "/": "" is the root itself.
// Fails (EINVAL) for a ".." component or a component named .t42-update,
// and (ENAMETOOLONG) for a component longer than a folder holds.
std::string normalise_entry_name(std::string_view name);

// Whether path is as normalise_entry_name leaves a name: what a record read
// back from the state folder must hold before it is acted on.
bool is_normal_path(std::string_view path);

// "a/b" for "a/b/c", "" for "c".
std::string_view parent_path(std::string_view path);

// A text safe for a one-line message: control characters become '?'.
std::string printable(std::string_view text);

// Where a path relative to root lies, for messages: "ROOT/path".
std::string shown_path(std::string_view root, std::string_view path);

}  // namespace t42::install
