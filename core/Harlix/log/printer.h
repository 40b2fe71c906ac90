// The structured line printer of standard output:
// time=<RFC 3339 with nanoseconds> level=<name> msg=<text, quoted when needed>
// Lines reach standard output through one writer thread (writer.h).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace harlix::log {

// The printer's levels; fatal is used only by Fatalln.
enum class PrintLevel { kDebug, kInfo, kWarning, kError, kFatal };

// One line (with its line feed) for a message logged at `t`, in the local
// time zone; `colour` wraps the level name in terminal colour codes.
std::string FormatLine(std::chrono::system_clock::time_point t, PrintLevel level, std::string_view msg, bool colour);

// Whether lines to standard output are coloured: when it is a terminal,
// unless NO_COLOR is set; FORCE_COLOR (not "0") forces colours.
bool ColourFromEnvironment(bool is_terminal);

// Queues one line for standard output and returns at once: the log's writer
// thread writes it (or drops and counts it while its queue is full).
void PrintLine(PrintLevel level, std::string msg);
// Writes every line queued for standard output before it returns (blocks).
// Queued lines are also written when the process exits normally.
void FlushOutput();
// Writes every queued line and then this one, which is never dropped, before
// it returns: the last line of a process that ends at once after it.
void PrintLastLine(PrintLevel level, std::string msg);

}  // namespace harlix::log
