// How much longer the tests of the sanitizer builds, which run the app
// several times slower, wait for a condition before giving up.
#pragma once

namespace norvane::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kWaitStretch = 3;
#else
inline constexpr int kWaitStretch = 1;
#endif

}  // namespace norvane::testing
