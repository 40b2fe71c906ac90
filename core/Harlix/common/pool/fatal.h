// Stops the process on a programming error of a pool user (a bad size or an
// out-of-range buffer operation), printing `msg` to standard error.
#pragma once

namespace harlix::common::pool {

[[noreturn]] void Fatal(const char* msg);

}  // namespace harlix::common::pool
