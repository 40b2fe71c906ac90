// When the tunnel looks up the local program that owns a connection: only
// when a rule asks for it, for every connection, or never.
#pragma once

#include <string>
#include <string_view>

#include "Harlix/common/errors/error.h"
#include "Harlix/constant/enum_text.h"

namespace harlix::component::process {

struct FindProcessMode : constant::IntEnum<FindProcessMode> {
  enum Value : int { kStrict = 0, kAlways = 1, kOff = 2 };
  using IntEnum::IntEnum;
  constexpr FindProcessMode(Value v = kStrict) : IntEnum<FindProcessMode>(v) {}

  // "always" for kAlways, "off" for kOff, "strict" for every other value.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Reads "strict", "always" or "off" in any letter case; anything else is
  // "invalid find process mode" and leaves the value unchanged.
  Error Set(std::string_view text);
  Error UnmarshalText(std::string_view text) { return Set(text); }
};

}  // namespace harlix::component::process
