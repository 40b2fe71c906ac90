// JSON text of the engine's dynamic values (maps keep their order).
#pragma once

#include <string>

#include "Harlix/common/structure/value.h"

namespace harlix::config {

// Compact JSON; non-finite numbers are written as null.
std::string ValueJSON(const structure::Value& value);

}  // namespace harlix::config
