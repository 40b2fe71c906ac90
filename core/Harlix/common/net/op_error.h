// Errors of connection operations: the "read pipe: i/o timeout" form that
// names the operation and the network, and the count of bytes a failed write
// had already handed over.
#pragma once

#include <cstddef>
#include <string_view>

#include "Harlix/common/errors/error.h"

namespace harlix::net {

// "<op> <network>: <cause text>", wrapping `cause` (Is and IsTimeout see it).
Error OpError(std::string_view op, std::string_view network, Error cause);

// `cause` marked with the number of bytes written before it happened; the
// text, kind and identity of `cause` are kept when nothing was written.
Error WithWritten(Error cause, size_t written);
// The count recorded by WithWritten; 0 when there is none.
size_t WrittenBefore(const Error& e);

}  // namespace harlix::net
