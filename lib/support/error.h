// How the project's C++ insides report what stops them: one type, an errno
// value with a one-line message that names what failed and why, thrown where
// the failure is found and caught once, at the edge where the work was asked
// for: the C interface (c_boundary.h, which turns it into errno and the
// function's failure value) or a program's command, which shows the message.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace t42 {

struct Error {
  int code;             // an errno value: what a C caller finds in errno
  std::string message;  // "<what>: <why>", for a person
};

// Throws Error{code, message}.
[[noreturn]] inline void fail(int code, std::string message) {
  throw Error{code, std::move(message)};
}

// Throws an Error for the current errno: "<what>: <strerror(errno)>".
[[noreturn]] inline void fail_errno(const std::string &what) {
  const int code = errno;
  fail(code, what + ": " + std::strerror(code));
}

}  // namespace t42
