/*
 * Formats log lines and feeds them to the one LineWriter that serves standard output. PrintLine
 * queues and returns, whereas FlushOutput and PrintLastLine write on the calling thread before
 * they return. Whichever of them runs first creates the writer and thereby fixes the colour
 * choice.
 */
#include "Harlix/log/printer.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "Harlix/common/errors/format.h"
#include "Harlix/log/writer.h"

namespace harlix::log {
namespace {

struct LevelStyle {
  std::string_view name;
  std::string_view colour;
};

// Indexed by the numeric value of PrintLevel in FormatLine, so the order must match that enum and
// a new level needs an entry here.
constexpr LevelStyle kStyles[] = {
    {"debug", "\x1b[37m"}, {"info", "\x1b[36m"}, {"warning", "\x1b[33m"}, {"error", "\x1b[31m"}, {"fatal", "\x1b[31m"},
};

// Plain words stay bare; anything with blanks, quotes, "=" or control
// characters is quoted so that a line always splits into its three fields.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    // Bytes from 0x80 up force quotes too, so a message with any non-ASCII UTF-8 text is quoted.
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f || c >= 0x80) return true;
  }
  return false;
}

std::string Timestamp(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  // Rounding down rather than towards zero keeps the nanoseconds non-negative before 1970: -0.25 s
  // becomes second -1 plus 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = secs.count();
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string zone = "Z";
  if (tm.tm_gmtoff != 0) {
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken first, so the divisions work on a positive number: -12600 gives "-03:30".
    off = off < 0 ? -off : off;
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, off % 3600 / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, nanos, zone);
}

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

void WriteToStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed per batch because FatalText ends with _Exit, which need not write out stdio buffers.
  std::fflush(stdout);
}

// Made on first use and never destroyed: threads may log until the process
// ends. What is still queued at a normal exit is written by an exit handler.
LineWriter& StdoutWriter() {
  static LineWriter* const writer = [] {
    auto* w = new LineWriter(WriteToStdout, ColourFromEnvironment(isatty(STDOUT_FILENO) == 1));
    std::atexit(FlushOutput);
    return w;
  }();
  return *writer;
}

}  // namespace

std::string FormatLine(std::chrono::system_clock::time_point t, PrintLevel level, std::string_view msg, bool colour) {
  const LevelStyle& style = kStyles[static_cast<int>(level)];
  std::string name = colour ? fmt::format("{}{}\x1b[0m", style.colour, style.name) : std::string(style.name);
  return fmt::format("time={} level={} msg={}\n", Timestamp(t), name,
                     NeedsQuoting(msg) ? Quote(msg) : std::string(msg));
}

bool ColourFromEnvironment(bool is_terminal) {
  if (EnvSet("NO_COLOR")) return false;
  // "0" only withdraws the forcing; a terminal still gets colours through the last line.
  if (EnvSet("FORCE_COLOR") && std::string_view(std::getenv("FORCE_COLOR")) != "0") return true;
  return is_terminal;
}

void PrintLine(PrintLevel level, std::string msg) { StdoutWriter().Push(level, std::move(msg)); }

void FlushOutput() { StdoutWriter().Flush(); }

void PrintLastLine(PrintLevel level, std::string msg) { StdoutWriter().FlushWith(level, std::move(msg)); }

}  // namespace harlix::log
