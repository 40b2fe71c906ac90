// The error a single-flight call returns when its function failed with an
// exception: the exception's text, an empty line and the stack trace taken
// where it was caught.
#pragma once

#include <exception>
#include <string>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/runtime/task.h"

namespace harlix::common::singleflight {

struct PanicDetail {
  std::string value;  // the exception's text
  std::string stack;  // the stack trace where it was caught, first line dropped
};

// Builds the error for the exception `ep` (format "%v\n\n%s").
Error NewPanicError(std::exception_ptr ep);

// Awaits `fn` and turns an exception escaping it into a panic error.
template <class T, class F>
Task<Result<T>> RunCatching(F& fn) {
  std::exception_ptr failure;
  try {
    co_return co_await fn();
  } catch (...) {
    failure = std::current_exception();
  }
  co_return Fail(NewPanicError(failure));
}

// True when `e` came from NewPanicError.
inline bool IsPanicError(const Error& e) { return e.Detail<PanicDetail>() != nullptr; }

// The error of a call whose task was ended before its function returned.
const Error& ErrForcedEnd();

}  // namespace harlix::common::singleflight
