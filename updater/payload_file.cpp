#include "payload_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "resource.h"

namespace t42::updater {

std::optional<PayloadFile> PayloadFile::create(const char *path) {
  auto bytes = package::ReplacementFile::create(path);
  if (!bytes) return std::nullopt;
  // Removing first means a link standing at the path is dropped, never
  // followed or truncated; O_EXCL then refuses anything that appears there
  // in between, and a folder stays a folder. A failed removal shows as a
  // failed create.
  ::unlink(path);
  const UniqueFd empty(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!empty) return std::nullopt;
  return PayloadFile(path, std::move(*bytes));
}

bool PayloadFile::write(const unsigned char *data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(bytes_.fd(), data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool PayloadFile::commit() {
  ::unlink(path_.c_str());  // should it stay, the bytes are renamed over it
  return bytes_.commit(false);
}

void PayloadFile::discard() {
  bytes_.discard();
  ::unlink(path_.c_str());
}

}  // namespace t42::updater
