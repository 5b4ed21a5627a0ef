// Pieces shared by the fuzz targets and the seed writer.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace t42::fuzz {

// The passphrase of every key the seed writer puts into packages and key
// blocks; the targets open those keys with it, so that runs get past the key
// and into the envelope and the payload stream.
inline constexpr const char *kPassphrase = "t42-fuzz-passphrase";

// The code under test narrates on standard output; with it discarded,
// libFuzzer's own reports (standard error) stay readable. Run the targets with
// -close_fd_mask=2 to drop the library's standard error lines as well.
inline void discard_stdout() {
  std::fflush(stdout);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
  }
}

// A property of the code under test failed: crash, so libFuzzer keeps the input.
[[noreturn]] inline void fail(const char *what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace t42::fuzz
