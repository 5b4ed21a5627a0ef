// The passphrase of the package key is the firmware image's digest as the
// system's md5sum tool prints it.
#include <cstdio>
#include <string>

#include "support/c_boundary.h"
#include "support/resource.h"
#include "support/shell_word.h"
#include "updater.h"

namespace {

// md5sum prints 32 hex digits before anything else on its line.
constexpr int kDigestLineSize = 33;

}  // namespace

int md5sum_file(const char *path, char *out) {
  out[0] = '\0';  // a failed read leaves an empty text, never stale bytes
  // A command text that cannot be built in memory: -1 with errno ENOMEM.
  return t42::c_boundary(-1, [&] {
    const std::string command = "md5sum " + t42::shell_path(path);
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
  });
}
