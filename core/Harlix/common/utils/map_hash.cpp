/*
 * Hashes with a seed made on the first call and kept in a static until the process ends.
 */
#include "Harlix/common/utils/map_hash.h"

#include "Harlix/common/maphash/maphash.h"

namespace harlix::common::utils {

std::uint64_t MapHash(std::string_view s) {
  static const std::uint64_t seed = maphash::MakeSeed();
  return maphash::Hash(seed, s);
}

}  // namespace harlix::common::utils
