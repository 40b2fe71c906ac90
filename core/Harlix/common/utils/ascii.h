// ASCII letter case for protocol texts (header names, codes, host names as
// the engine compares them): only A-Z and a-z fold; other bytes compare as
// they are.
#pragma once

#include <string>
#include <string_view>

namespace harlix::common::utils {

std::string AsciiLower(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace harlix::common::utils
