// The fast random choice the lookups use to spread over several addresses.
#pragma once

#include <cstddef>

namespace harlix::component::resolver {

// A uniform index below n (n > 0).
size_t RandomIndex(size_t n);

}  // namespace harlix::component::resolver
