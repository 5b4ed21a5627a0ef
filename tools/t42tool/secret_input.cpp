#include "secret_input.h"

#include <fcntl.h>
#include <string.h>  // explicit_bzero
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/file_io.h"
#include "support/resource.h"

namespace t42::tool {

void read_secret_file(std::string_view kind, const std::string &path, std::size_t limit,
                      SecretString &content) {
  const std::string label = std::string(kind) + ": ";
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) t42::fail_errno(label + "cannot open " + path);
  // One byte more than the limit tells a file that is too large.
  std::vector<char> buffer(limit + 1);
  const ssize_t got = read_all(file.get(), buffer.data(), buffer.size());
  const int error = got < 0 ? errno : 0;
  const std::size_t size = got < 0 ? 0 : static_cast<std::size_t>(got);
  if (error == 0 && size <= limit) content.assign(std::string_view(buffer.data(), size));
  ::explicit_bzero(buffer.data(), buffer.size());
  if (error != 0) t42::fail(error, label + "cannot read " + path + ": " + std::strerror(error));
  if (size > limit) {
    t42::fail(EFBIG, label + path + " is larger than " + std::to_string(limit) + " bytes");
  }
}

void read_passphrase_file(const std::string &path, SecretString &passphrase) {
  SecretString content;
  read_secret_file("passphrase file", path, kPassphraseFileLimit, content);
  const std::string_view text = content.str();
  const std::string_view line = text.substr(0, text.find_first_of("\r\n"));
  // The unpacker and the key loaders end a passphrase at its first NUL: a
  // key written with the bytes after it would never open.
  if (line.find('\0') != std::string_view::npos) {
    t42::fail(EINVAL, "passphrase file: " + path + " holds a NUL byte in its first line");
  }
  passphrase.assign(line);
}

void passphrase_from_option(const Options &options, SecretString &passphrase) {
  if (const SecretString *given = options.secret("--passphrase")) {
    passphrase.assign(given->str());
    return;
  }
  if (const auto path = options.get("--passphrase-file")) {
    read_passphrase_file(*path, passphrase);
    return;
  }
  passphrase.wipe();
}

}  // namespace t42::tool
