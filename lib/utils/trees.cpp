// Removal of directory contents. Entries are judged by the type the listing
// reports, without following them: a link to a directory goes as a link, and
// what it points to is left alone.
#include <dirent.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include <t42/utils.h>
#include "support/c_boundary.h"
#include "support/resource.h"

namespace {

// delete_files without the guard, for the recursion: a joined path that
// cannot be built in memory throws, and the listings close on the way out.
int remove_entries(const char *dir, bool recursive) {
  const t42::DirPtr listing(::opendir(dir));
  if (!listing) return 0;
  int count = 0;
  std::string path;
  // readdir64: on a 32-bit build the plain readdir fails (EOVERFLOW) on
  // entries whose inode number or offset needs 64 bits.
  while (const struct dirent64 *entry = ::readdir64(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    path.assign(dir).append("/").append(name);
    if (entry->d_type != DT_DIR) {
      ::unlink(path.c_str());  // counted whether or not it succeeds
      ++count;
    } else if (recursive) {
      remove_entries(path.c_str(), true);
      ::rmdir(path.c_str());
    }
  }
  return count;
}

}  // namespace

extern "C" int delete_files(const char *dir, int recursive) {
  return t42::c_boundary(-1, [&] { return remove_entries(dir, recursive == 1); });
}

extern "C" int rmtree(const char *dir) {
  return t42::c_boundary(-1, [&] {
    remove_entries(dir, true);
    return ::rmdir(dir) == 0 ? 0 : -1;
  });
}
