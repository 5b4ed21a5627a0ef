// The passphrase of the package key is the firmware image's digest as the
// system's md5sum tool prints it.
#include <cstdio>
#include <string>
#include <string_view>

#include "resource.h"
#include "updater.h"

namespace {

// md5sum prints 32 hex digits before anything else on its line.
constexpr int kDigestLineSize = 33;

// The path as one shell word: inside single quotes nothing is special except
// the quote itself, which is written as '\''.
std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace

int md5sum_file(const char *path, char *out) {
  // "--" ends the options, so a path that starts with '-' stays a file name.
  const std::string command = "md5sum -- " + shell_quote(path);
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
