// What a release says of itself in its own files: its name and version
// (etc/t42/release, os-release syntax) and the paths that hold each unit's
// own state (etc/t42/unit-local); and how two versions are ordered.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace t42::install {

inline constexpr std::string_view kReleaseFile = "etc/t42/release";
inline constexpr std::string_view kUnitLocalFile = "etc/t42/unit-local";
inline constexpr std::size_t kMostReleaseFileSize = 64 * 1024;

struct ReleaseId {
  std::string name;
  std::string version;
  [[nodiscard]] bool known() const { return !name.empty() || !version.empty(); }
};

// NAME= and VERSION= of an os-release text (values unquoted as a shell
// would: "..." with \-escapes, '...' as it is); anything else is ignored.
ReleaseId parse_release(std::string_view text);

// Orders two versions as dpkg --compare-versions does ([epoch:]upstream
// [-revision], "~" before everything, digits compared as numbers): below 0
// when a is older than b, 0 when equal, above 0 when newer.
int compare_versions(std::string_view a, std::string_view b);

struct UnitLocalPath {
  std::string path;   // normal, relative to the root
  bool tree = false;  // written with a trailing "/": the folder and all below
};

// The lines of a unit-local list: absolute paths, one a line; blank lines
// and lines starting with "#" are skipped. Fails (EINVAL) for a line that is
// no absolute path inside the root, naming shown and the line.
std::vector<UnitLocalPath> parse_unit_local(std::string_view text, const std::string &shown);

}  // namespace t42::install
