// Reading a whole file named by a peer: only a regular file, and only up to a
// bound, so that a path such as /dev/zero or a pipe is refused instead of
// read without end.
#pragma once

#include <cstddef>
#include <string>

#include "Harlix/common/errors/error.h"

namespace harlix::common::utils {

// The contents of the regular file at `path`. Fails with "open <path>: ..."
// when it cannot be opened, "<path> is not a regular file" for a folder,
// device, pipe or socket, and "<path> is larger than N bytes" beyond
// `max_bytes` (also when it grows past that while being read).
Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes);

}  // namespace harlix::common::utils
