/*
 * Turns the newest entry of OpenSSL's error queue into message text, and raises that text as an
 * EIO error.
 */
#include "openssl_error.h"

#include <openssl/err.h>

#include <array>
#include <cerrno>

#include "support/error.h"

namespace t42::package {

std::string openssl_error(const std::string &what) {
  const unsigned long code = ERR_peek_last_error();
  std::string message = what;
  if (code != 0) {
    std::array<char, 256> reason{};
    ERR_error_string_n(code, reason.data(), reason.size());
    message += " (";
    message += reason.data();
    message += ")";
  }
  // Entries left here could pass for the reason of a later failure.
  ERR_clear_error();
  return message;
}

void fail_openssl(const std::string &what) { fail(EIO, openssl_error(what)); }

}  // namespace t42::package
