// The process-wide seeded hash of texts (worker selection, consistent hashing).
#pragma once

#include <cstdint>
#include <string_view>

namespace harlix::common::utils {

// Equal texts hash equally within one run and differently across runs.
std::uint64_t MapHash(std::string_view s);

}  // namespace harlix::common::utils
