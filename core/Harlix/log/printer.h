// The structured line printer of standard output:
// time=<RFC 3339 with nanoseconds> level=<name> msg=<text, quoted when needed>
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace harlix::log {

// The printer's levels; fatal is used only by Fatalln.
enum class PrintLevel { kDebug, kInfo, kWarning, kError, kFatal };

// One line (with its line feed) for a message logged at `t`, in the local
// time zone; `colour` wraps the level name in terminal colour codes.
std::string FormatLine(std::chrono::system_clock::time_point t, PrintLevel level, std::string_view msg,
                       bool colour);

// Whether lines to standard output are coloured: when it is a terminal,
// unless NO_COLOR is set; FORCE_COLOR (not "0") forces colours.
bool ColourFromEnvironment(bool is_terminal);

// Writes one whole line to standard output and flushes it.
void PrintLine(PrintLevel level, std::string_view msg);

}  // namespace harlix::log
