#include "Harlix/constant/features/features.h"

namespace harlix::constant::features {
namespace {

// The compiler records the target it generated code for in its predefined
// macros; they are the build settings this executable carries.
BuildFeatures Recorded() {
  BuildFeatures f;
#if defined(__x86_64__)
#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512CD__) && defined(__AVX512DQ__) && \
    defined(__AVX512VL__)
  f.x86_64_level = "v4";
#elif defined(__AVX2__) && defined(__BMI2__) && defined(__FMA__) && defined(__MOVBE__)
  f.x86_64_level = "v3";
#elif defined(__SSE4_2__) && defined(__SSSE3__) && defined(__POPCNT__)
  f.x86_64_level = "v2";
#else
  f.x86_64_level = "v1";
#endif
#endif
#if defined(__arm__) && defined(__ARM_ARCH)
  f.arm_version = std::to_string(__ARM_ARCH);
#endif
#if defined(__mips__)
#if defined(__mips_soft_float)
  f.mips_float = "softfloat";
#else
  f.mips_float = "hardfloat";
#endif
#endif
  return f;
}

}  // namespace

const BuildFeatures& Build() {
  static const BuildFeatures features = Recorded();
  return features;
}

}  // namespace harlix::constant::features
