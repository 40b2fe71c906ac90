// What the running executable was built for: the x86-64 micro-architecture
// level, the ARM version and the MIPS floating-point mode. Each text is empty
// when the build records none. The core updater names its download after them.
#pragma once

#include <string>

namespace harlix::constant::features {

struct BuildFeatures {
  std::string x86_64_level;  // "v1" .. "v4"
  std::string arm_version;   // "5", "6", "7"
  std::string mips_float;    // "hardfloat", "softfloat"
};

// Read once, at first use.
const BuildFeatures& Build();

}  // namespace harlix::constant::features
