// How the install's internals report what stops them: an errno value and a
// one-line message naming the path concerned, thrown as a Failure and turned
// into -1, errno and the caller's message at the C interface (install.cpp).
#pragma once

#include <string>

namespace t42::install {

struct Failure {
  int error;
  std::string message;
};

// Throws Failure{error, message}.
[[noreturn]] void fail(int error, std::string message);

// Throws a failure for the current errno: "<what>: <strerror(errno)>".
[[noreturn]] void fail_errno(const std::string &what);

}  // namespace t42::install
