/*
 * Renders a chain by its two ends: {"a", "b", "c"} gives "c[a]", and the middle entry is left out.
 */
#include "Harlix/constant/chain.h"

#include "Harlix/common/errors/format.h"

namespace harlix::constant {

std::string Chain::String() const {
  switch (size()) {
    case 0:
      return {};
    case 1:
      return front();
    default:
      return Sprintf("%s[%s]", back(), front());
  }
}

}  // namespace harlix::constant
