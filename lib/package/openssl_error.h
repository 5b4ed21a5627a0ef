// The reason OpenSSL gives for a failure, in a message for a person.
#pragma once

#include <string>

namespace t42::package {

// what, followed by the reason OpenSSL queued last; empties the queue.
std::string openssl_error(const std::string &what);

// Throws Error{EIO, openssl_error(what)}.
[[noreturn]] void fail_openssl(const std::string &what);

}  // namespace t42::package
