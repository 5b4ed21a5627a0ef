// The edge between the libraries' C interface and their C++ insides. A C
// caller cannot catch a C++ exception: what the insides throw (an Error, or
// a failed allocation of a buffer or a text) becomes errno here.
#pragma once

#include <cerrno>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "error.h"

namespace t42 {

// Runs body and returns its result. When body throws an Error (error.h), the
// owners in it release what they hold and the call returns failure instead,
// with errno the Error's code; when memory for a buffer or a text cannot be
// had (std::bad_alloc, or std::length_error for a text longer than any
// allocation), the same with errno ENOMEM. Nothing else is caught: any other
// exception ends the process (noexcept) rather than unwind into C code.
template <typename Body>
std::invoke_result_t<Body> c_boundary(std::invoke_result_t<Body> failure, Body &&body) noexcept {
  int code = ENOMEM;
  try {
    return std::forward<Body>(body)();
  } catch (const Error &error) {
    code = error.code;
  } catch (const std::bad_alloc &) {
  } catch (const std::length_error &) {
  }
  errno = code;
  return failure;
}

}  // namespace t42
