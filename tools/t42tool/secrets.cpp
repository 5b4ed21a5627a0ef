#include "secrets.h"

#include <fcntl.h>
#include <string.h>  // explicit_bzero
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "resource.h"

namespace t42::tool {

std::string read_secret_file(const std::string &path, std::size_t limit, SecretString &content) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return "cannot open " + path + ": " + std::strerror(errno);
  // One byte more than the limit tells a file that is too large.
  std::vector<char> buffer(limit + 1);
  std::size_t size = 0;
  std::string error;
  while (size < buffer.size()) {
    const ssize_t got = ::read(file.get(), buffer.data() + size, buffer.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      break;
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  if (error.empty() && size > limit) {
    error = path + " is larger than " + std::to_string(limit) + " bytes";
  }
  if (error.empty()) content.assign(std::string_view(buffer.data(), size));
  ::explicit_bzero(buffer.data(), buffer.size());
  return error;
}

std::string read_passphrase_file(const std::string &path, SecretString &passphrase) {
  SecretString content;
  if (std::string error = read_secret_file(path, kPassphraseFileLimit, content); !error.empty()) {
    return "passphrase file: " + error;
  }
  const std::string_view text = content.str();
  const std::string_view line = text.substr(0, text.find_first_of("\r\n"));
  // The unpacker and the key loaders end a passphrase at its first NUL: a
  // key written with the bytes after it would never open.
  if (line.find('\0') != std::string_view::npos) {
    return "passphrase file: " + path + " holds a NUL byte in its first line";
  }
  passphrase.assign(line);
  return {};
}

std::string passphrase_from_option(const Options &options, SecretString &passphrase) {
  if (const SecretString *given = options.secret("--passphrase")) {
    passphrase.assign(given->str());
    return {};
  }
  if (const auto path = options.get("--passphrase-file")) {
    return read_passphrase_file(*path, passphrase);
  }
  passphrase.wipe();
  return {};
}

}  // namespace t42::tool
