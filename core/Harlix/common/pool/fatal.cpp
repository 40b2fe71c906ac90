/*
 * Writes the message and flushes it before abort, which runs no destructors.
 */
#include "Harlix/common/pool/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace harlix::common::pool {

void Fatal(const char* msg) {
  std::fprintf(stderr, "fatal error: %s\n", msg);
  std::fflush(stderr);
  std::abort();
}

}  // namespace harlix::common::pool
