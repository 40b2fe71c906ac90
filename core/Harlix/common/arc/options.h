// Settings of an adaptive replacement cache and its option functions.
#pragma once

#include <cstdint>
#include <functional>

namespace harlix::common::arc {

struct Settings {
  std::int64_t size = 0;  // the most entries holding a value
};

using Option = std::function<void(Settings&)>;

Option WithSize(std::int64_t size);

}  // namespace harlix::common::arc
