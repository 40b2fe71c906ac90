// The engine's clock: the system clock corrected by the offset last measured
// against an NTP server, which the time service puts in the engine settings
// (SetOffset there). Time-sensitive checks read the time through Now.
#pragma once

#include <chrono>

namespace harlix::ntp {

// The wall-clock time now plus the clock offset.
std::chrono::system_clock::time_point Now();
// NTP time minus system time.
std::chrono::nanoseconds GetOffset();

}  // namespace harlix::ntp
