// The kernel modules that a release lists, one absolute path a line.
#pragma once

#include <sys/types.h>

#include <string>

#include "log.h"

namespace t42::update {

// Which file stood at the module list before the install: the release
// brings the list only when the install put another file there.
struct ListMark {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
};
ListMark mark_list(const std::string &list);

// A path of the release as it lies under root.
std::string in_root(const std::string &root, bool system_root, const std::string &path);

struct ModulesLoaded {
  int status;           // kDone, or kModuleFailed
  bool already_loaded;  // a module was loaded before: the release's takes effect after a reboot
};

// Loads, in order, each module that the list at list_in_root names (blank
// lines and lines starting with '#' skipped), each path taken under root;
// nothing when the list is missing or the one marked before the install. A
// module already loaded (EEXIST) is no failure, but the kernel keeps the one
// it has until a reboot: already_loaded says so. kModuleFailed at the first
// module that does not load (later ones are not tried).
ModulesLoaded load_listed_modules(const std::string &root, bool system_root,
                                  const std::string &list_in_root, const ListMark &before,
                                  int (*load)(const char *), const Log &log);

}  // namespace t42::update
