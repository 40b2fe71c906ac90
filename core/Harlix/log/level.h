// Log levels, ordered by severity, and the current level below which
// messages are not printed (they still reach the log stream).
#pragma once

#include <string>
#include <string_view>

#include "Harlix/common/errors/error.h"
#include "Harlix/constant/log_level.h"

namespace harlix::log {

using LogLevel = constant::LogLevel;

// Reads a level in any letter case; else "invalid log-level".
Result<LogLevel> ParseLogLevel(std::string_view text);

// The current level: the published engine settings' (info at start). The
// engine settings' SetLevel changes it.
LogLevel Level();

// Whether a message at `level` goes anywhere now: printed at the current
// level, or wanted by a subscriber of the log stream. A caller whose message
// costs work to make may skip making it when not.
bool Wanted(LogLevel level);

}  // namespace harlix::log
