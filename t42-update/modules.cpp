#include "modules.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "exit_status.h"
#include "support/resource.h"

namespace t42::update {

ListMark mark_list(const std::string &list) {
  struct stat info {};
  // Any stat failure, not just a missing file, counts as absent.
  if (::stat(list.c_str(), &info) != 0) return {};
  return {true, info.st_dev, info.st_ino};
}

std::string in_root(const std::string &root, bool system_root, const std::string &path) {
  if (system_root) return path;
  std::string joined = root;
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  // With root "/mnt/" and path "/etc/list" the result is "/mnt/etc/list". The path must bring its
  // own leading slash, as none is added.
  return joined == "/" ? path : joined + path;
}

ModulesLoaded load_listed_modules(const std::string &root, bool system_root,
                                  const std::string &list_in_root, const ListMark &before,
                                  int (*load)(const char *), const Log &log) {
  const std::string list = in_root(root, system_root, list_in_root);
  const ListMark after = mark_list(list);
  if (!after.present) {
    log.detail("no module list " + list_in_root + " in the release");
    return {kDone, false};
  }
  if (before.present && before.device == after.device && before.inode == after.inode) {
    log.detail("the module list " + list_in_root + " is not this release's; no module loaded");
    return {kDone, false};
  }
  const FilePtr file(std::fopen(list.c_str(), "re"));
  if (!file) {
    log.step("cannot read the module list " + list + ": " + error_text(errno));
    return {kModuleFailed, false};
  }
  bool already_loaded = false;
  char line[4096];
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    line[std::strcspn(line, "\r\n")] = '\0';
    if (line[0] == '\0' || line[0] == '#') continue;
    if (line[0] != '/') {
      log.step(std::string("module ") + line + " is not an absolute path");
      return {kModuleFailed, already_loaded};
    }
    const std::string module = in_root(root, system_root, line);
    errno = 0;
    if (load(module.c_str()) == 1) {
      log.step("module " + module + " loaded");
    } else if (errno == EEXIST) {
      log.step("module " + module + " is already loaded; the new one takes effect after a reboot");
      already_loaded = true;
    } else {
      // load_module fails without errno for an empty file.
      const int error = errno;
      log.step("module " + module + " failed to load: " +
               (error != 0 ? error_text(error) : std::string("empty or unreadable")));
      return {kModuleFailed, already_loaded};
    }
  }
  if (std::ferror(file.get()) != 0) {
    log.step("cannot read the module list " + list);
    return {kModuleFailed, already_loaded};
  }
  return {kDone, already_loaded};
}

}  // namespace t42::update
