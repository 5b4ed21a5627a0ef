#include "seams.h"

#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <utility>

namespace t42::test {

std::function<void()> after_rewind;
std::function<int(int, const char *, int, const char *, unsigned)> before_rename;

}  // namespace t42::test

extern "C" off64_t lseek64(int fd, off64_t offset, int whence) noexcept {
  using Lseek = off64_t (*)(int, off64_t, int);
  static const auto real = reinterpret_cast<Lseek>(::dlsym(RTLD_NEXT, "lseek64"));
  const off64_t result = real(fd, offset, whence);
  if (whence == SEEK_SET && t42::test::after_rewind)
    std::exchange(t42::test::after_rewind, nullptr)();
  return result;
}

extern "C" int renameat2(int from_dir, const char *from, int to_dir, const char *to,
                         unsigned flags) noexcept {
  using Rename = int (*)(int, const char *, int, const char *, unsigned);
  static const auto real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "renameat2"));
  if (t42::test::before_rename) {
    const int answer = t42::test::before_rename(from_dir, from, to_dir, to, flags);
    if (answer == -2) return -1;
    if (answer >= 0) return answer;
  }
  return real(from_dir, from, to_dir, to, flags);
}
