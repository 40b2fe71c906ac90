// The engine's name and version, as inner connections and the control
// interface report them.
#pragma once

#include <string_view>

namespace harlix::constant {

inline constexpr std::string_view kName = "Harlix";
inline constexpr std::string_view kVersion = "1.10.0";

}  // namespace harlix::constant
