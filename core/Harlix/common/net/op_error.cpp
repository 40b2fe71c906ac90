#include "Harlix/common/net/op_error.h"

#include <memory>
#include <string>

namespace harlix::net {
namespace {
struct Written {
  size_t n;
};
}  // namespace

Error OpError(std::string_view op, std::string_view network, Error cause) {
  std::string text;
  text.append(op).append(" ").append(network).append(": ").append(cause.Text());
  return Error::Wrap(std::move(text), std::move(cause));
}

Error WithWritten(Error cause, size_t written) {
  if (written == 0 || !cause) return cause;
  // The record keeps the cause's text and kind; identity checks against a
  // sentinel go through Kind, which is what callers of partial writes test.
  ErrorKind kind = ErrorKind::kOther;
  for (Error e = cause; e && kind == ErrorKind::kOther; e = e.Cause()) kind = e.Kind();
  return Error::WithDetail(cause.Text(), std::make_shared<const Written>(Written{written}), kind);
}

size_t WrittenBefore(const Error& e) {
  auto w = e.Detail<Written>();
  return w ? w->n : 0;
}

}  // namespace harlix::net
