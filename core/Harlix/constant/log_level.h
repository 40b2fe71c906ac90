// Log levels, ordered by severity: a value of the engine settings, so it
// sits below the packages that read it.
#pragma once

#include <string>

#include "Harlix/constant/enum_text.h"

namespace harlix::constant {

struct LogLevel : IntEnum<LogLevel> {
  enum Value : int { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3, kSilent = 4 };
  using IntEnum::IntEnum;
  constexpr LogLevel(Value v = kInfo) : IntEnum<LogLevel>(v) {}
  // "debug", "info", "warning", "error", "silent"; others "unknown".
  std::string String() const;
  friend constexpr auto operator<=>(const LogLevel& a, const LogLevel& b) { return a.value <=> b.value; }
};

// The level names in order of value.
inline constexpr std::string_view kLogLevelNames[] = {"debug", "info", "warning", "error", "silent"};

}  // namespace harlix::constant
