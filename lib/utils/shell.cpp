// Shell commands, run synchronously through system(). Every path put into a
// command is quoted, so it reaches the tool as one argument, whatever it holds.
// A command text that cannot be built in memory fails the call with -1 and
// errno ENOMEM.
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include <t42/utils.h>
#include "support/c_boundary.h"
#include "support/shell_word.h"

extern "C" int system_cmd(const char *cmd) {
  const int status = std::system(cmd);
  if (status < 0) return -1;
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    return code == 0 ? 1 : -code;
  }
  // A shell ended by a signal has no exit code. That is a failure, reported
  // as shells report it (128 + the signal's number), negated like an exit code.
  if (WIFSIGNALED(status)) return -(128 + WTERMSIG(status));
  return -1;
}

extern "C" int cp_sh(const char *src, const char *dst) {
  return t42::c_boundary(-1, [&] {
    const std::string command = "cp " + t42::shell_path(src) + " " + t42::shell_path(dst);
    return system_cmd(command.c_str());
  });
}

extern "C" int extract(const char *archive, const char *dir) {
  return t42::c_boundary(-1, [&] {
    const std::string command =
        "tar xf " + t42::shell_path(archive) + " -C " + t42::shell_path(dir);
    return system_cmd(command.c_str());
  });
}

extern "C" int folder_init(const char *path, int clear) {
  if (file_test(path) == 1) return clear == 1 ? delete_files(path, 1) : 0;
  return t42::c_boundary(-1, [&] {
    const std::string command = "mkdir -p " + t42::shell_path(path);
    return system_cmd(command.c_str());
  });
}
