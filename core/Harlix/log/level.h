// Log levels, ordered by severity, and the process-wide current level below
// which messages are not printed (they still reach the log stream).
#pragma once

#include <string>
#include <string_view>

#include "Harlix/common/errors/error.h"
#include "Harlix/constant/enum_text.h"

namespace harlix::log {

struct LogLevel : constant::IntEnum<LogLevel> {
  enum Value : int { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3, kSilent = 4 };
  using IntEnum::IntEnum;
  constexpr LogLevel(Value v = kInfo) : IntEnum<LogLevel>(v) {}
  // "debug", "info", "warning", "error", "silent"; others "unknown".
  std::string String() const;
  friend constexpr auto operator<=>(const LogLevel& a, const LogLevel& b) { return a.value <=> b.value; }
};

// Reads a level in any letter case; else "invalid log-level".
Result<LogLevel> ParseLogLevel(std::string_view text);

// The current level: info at start; read without a lock.
LogLevel Level();
void SetLevel(LogLevel level);

}  // namespace harlix::log
