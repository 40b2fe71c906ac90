/*
 * Builds the option that writes a chosen capacity into the settings.
 */
#include "Harlix/common/arc/options.h"

namespace harlix::common::arc {

Option WithSize(std::int64_t size) {
  return [size](Settings& s) { s.size = size; };
}

}  // namespace harlix::common::arc
