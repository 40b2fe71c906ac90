// One NTP client exchange (RFC 5905, client mode over UDP): the request, the
// checks of the server's answer and the clock offset it gives.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <span>

#include "Harlix/common/errors/error.h"

namespace harlix::ntp {

using SysTime = std::chrono::system_clock::time_point;
inline constexpr size_t kPacketSize = 48;

// A client request carrying `transmit` as its transmit time stamp.
std::array<std::byte, kPacketSize> MakeRequest(SysTime transmit);

struct Response {
  SysTime time;                     // the server's transmit time
  std::chrono::nanoseconds offset;  // server clock minus local clock
};

// Checks the answer to a request sent at `sent` (the same time stamp that the
// request carried) and received at `received`.
Result<Response> ParseResponse(std::span<const std::byte> data, SysTime sent, SysTime received);

// NTP's 64-bit time stamp form and back.
std::uint64_t ToNtpTime(SysTime t);
SysTime FromNtpTime(std::uint64_t v);

}  // namespace harlix::ntp
