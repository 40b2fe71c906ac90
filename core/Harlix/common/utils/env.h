// Boolean switches read from the environment ("DISABLE_…", "SKIP_…").
#pragma once

#include <string_view>

namespace harlix::common::utils {

// True for exactly "1", "t", "T", "TRUE", "true" and "True"; every other
// text, the empty one included, is false.
bool ParseBoolWord(std::string_view v);
// ParseBoolWord of the variable's value; false when it is unset.
bool EnvBool(const char* name);

}  // namespace harlix::common::utils
