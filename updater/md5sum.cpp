// The passphrase of the package key is the firmware image's digest as the
// system's md5sum tool prints it.
#include <cstdio>
#include <string>

#include "resource.h"
#include "shell_word.h"
#include "updater.h"

namespace {

// md5sum prints 32 hex digits before anything else on its line.
constexpr int kDigestLineSize = 33;

}  // namespace

int md5sum_file(const char *path, char *out) {
  const std::string command = "md5sum " + t42::shell_path(path);
  out[0] = '\0';  // a failed read leaves an empty text, never stale bytes

  const t42::PipePtr pipe(::popen(command.c_str(), "r"));
  if (!pipe) {
    std::puts("Error ejecutando md5");
    return -1;
  }
  if (std::fgets(out, kDigestLineSize, pipe.get()) == nullptr) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}
