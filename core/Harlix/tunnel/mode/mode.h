// How the tunnel chooses the outbound of a connection (the mode), and which
// connections it admits at all (the status).
#pragma once

#include <string>
#include <string_view>

#include "Harlix/common/errors/error.h"
#include "Harlix/constant/enum_text.h"

namespace harlix::tunnel::mode {

struct TunnelMode : constant::IntEnum<TunnelMode> {
  enum Value : int { kGlobal = 0, kRule = 1, kDirect = 2 };
  using IntEnum::IntEnum;
  constexpr TunnelMode(Value v = kRule) : IntEnum<TunnelMode>(v) {}

  // "global", "rule", "direct", or "Unknown" for any other value.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Reads exactly the three words after lower-casing; anything else is
  // "invalid mode" and leaves the value unchanged.
  Error Set(std::string_view text);
  Error UnmarshalText(std::string_view text) { return Set(text); }
};

struct TunnelStatus : constant::IntEnum<TunnelStatus> {
  enum Value : int { kSuspend = 0, kInner = 1, kRunning = 2 };
  using IntEnum::IntEnum;
  constexpr TunnelStatus(Value v = kSuspend) : IntEnum<TunnelStatus>(v) {}

  // "suspend", "inner", "running", or "Unknown" for any other value.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Reads the three words after lower-casing; anything else is "invalid
  // status".
  Error Set(std::string_view text);
  Error UnmarshalText(std::string_view text) { return Set(text); }
};

}  // namespace harlix::tunnel::mode
