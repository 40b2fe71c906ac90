// The network stack a TUN inbound runs its connections through.
#pragma once

#include <string>
#include <string_view>

#include "Harlix/common/errors/error.h"
#include "Harlix/constant/enum_text.h"

namespace harlix::constant {

struct TUNStack : IntEnum<TUNStack> {
  enum Value : int { kGvisor = 0, kSystem = 1, kMixed = 2 };
  using IntEnum::IntEnum;
  constexpr TUNStack(Value v = kGvisor) : IntEnum<TUNStack>(v) {}
  // "gVisor", "System", "Mixed"; others "unknown".
  std::string String() const;
};
// Reads a stack name in any letter case; else "invalid tun stack".
Result<TUNStack> ParseTUNStack(std::string_view text);

}  // namespace harlix::constant
