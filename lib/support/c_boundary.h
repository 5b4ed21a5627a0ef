// The edge between the libraries' C interface and their C++ insides. A C
// caller cannot catch a C++ exception, and the only ones the implementations
// can raise come from building a buffer or a text in memory.
#pragma once

#include <cerrno>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace t42 {

// Runs body and returns its result. When memory for a buffer or a text cannot
// be had inside it (std::bad_alloc, or std::length_error for a text longer
// than any allocation), the owners in body release what they hold and the
// call returns failure instead, with errno ENOMEM. Nothing else is caught:
// any other exception ends the process (noexcept) rather than unwind into C
// code.
template <typename Body>
std::invoke_result_t<Body> c_boundary(std::invoke_result_t<Body> failure, Body &&body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc &) {
  } catch (const std::length_error &) {
  }
  errno = ENOMEM;
  return failure;
}

}  // namespace t42
