#include "package_cli.h"

#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "secret_input.h"

namespace t42::tool {

void passphrase_from_options(const Options &options, SecretString &passphrase) {
  if (const auto firmware = options.get("--firmware")) {
    package::firmware_passphrase(*firmware, passphrase);
    return;
  }
  passphrase_from_option(options, passphrase);
  // A file that begins with a newline gets this far: parse_package_command can reject only an
  // empty --passphrase, not an empty line in a file it has not read.
  if (passphrase.empty()) t42::fail(EINVAL, "the passphrase file holds an empty first line");
}

namespace {

// Gives OpenSSL the passphrase, as its default callback does with user data,
// and notes that it was asked: it asks only for an encrypted key.
struct PassphraseRequest {
  const char *passphrase;
  bool asked = false;
};

int give_passphrase(char *buffer, int size, int /*rwflag*/, void *user_data) {
  auto &request = *static_cast<PassphraseRequest *>(user_data);
  request.asked = true;
  // The copy is cut to OpenSSL's buffer and gets no NUL, because the returned length says how much
  // was written: 10 characters with size 1024 return 10.
  const auto length = static_cast<int>(std::min<std::size_t>(
      std::strlen(request.passphrase), static_cast<std::size_t>(std::max(size, 0))));
  std::memcpy(buffer, request.passphrase, static_cast<std::size_t>(length));
  return length;
}

}  // namespace

ossl::PkeyPtr read_private_key(const std::string &path, const char *passphrase) {
  const ossl::BioPtr file(BIO_new_file(path.c_str(), "r"));
  if (!file) package::fail_openssl("cannot open key file " + path);
  // The callback never prompts.
  PassphraseRequest request{passphrase};
  ossl::PkeyPtr key(PEM_read_bio_PrivateKey(file.get(), nullptr, give_passphrase, &request));
  if (!key) {
    package::fail_openssl("cannot open the private key in " + path + " with the passphrase");
  }
  // A plain key loads without the callback being called, so asked is still false here although the
  // load succeeded.
  if (!request.asked) {
    t42::fail(EINVAL, "the key in " + path + " is not protected by a passphrase");
  }
  return key;
}

std::optional<std::uint32_t> parse_number(const std::string &text, std::uint32_t max) {
  std::uint32_t value = 0;
  const char *end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars accepts no sign or leading space. With max 255, "12x" fails because ptr stops at
  // the x, "300" on the range and "4294967296" on ec.
  if (text.empty() || ec != std::errc() || ptr != end || value > max) return std::nullopt;
  return value;
}

}  // namespace t42::tool
