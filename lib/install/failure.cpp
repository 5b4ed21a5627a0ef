/*
 * Throws Failure with an errno value, which fail_errno() saves first because building the message
 * may change it.
 */
#include "failure.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace t42::install {

void fail(int error, std::string message) { throw Failure{error, std::move(message)}; }

void fail_errno(const std::string &what) {
  const int error = errno;
  fail(error, what + ": " + std::strerror(error));
}

}  // namespace t42::install
