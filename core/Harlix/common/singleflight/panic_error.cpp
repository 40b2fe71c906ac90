/*
 * Turns a caught exception into an error that carries its message and a stack trace, both as text
 * and as the PanicDetail by which IsPanicError knows it.
 */
#include "Harlix/common/singleflight/panic_error.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace harlix::common::singleflight {
namespace {

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // The array and its strings are one malloc'ed block, so a single free releases them; a null
  // result leaves the trace empty.
  std::unique_ptr<char*, decltype(&std::free)> syms(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; syms && i < n; ++i) out.append(syms.get()[i]).append("\n");
  // The first line is this function itself.
  if (auto nl = out.find('\n'); nl != std::string::npos) out.erase(0, nl + 1);
  return out;
}

}  // namespace

Error NewPanicError(std::exception_ptr ep) {
  auto d = std::make_shared<PanicDetail>();
  try {
    // Rethrowing gives access to the exception's type; `ep` must not be null.
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    d->value = e.what();
  } catch (...) {
    d->value = "unknown exception";
  }
  d->stack = StackTrace();
  std::string text = d->value + "\n\n" + d->stack;
  return Error::WithDetail<PanicDetail>(std::move(text), std::move(d));
}

const Error& ErrForcedEnd() {
  static const Error e = Error::New("singleflight: the function's task ended before it returned");
  return e;
}

}  // namespace harlix::common::singleflight
