#include "Harlix/log/level.h"

#include <array>
#include <atomic>

namespace harlix::log {
namespace {

constexpr std::array<std::string_view, 5> kLevelNames = {"debug", "info", "warning", "error", "silent"};

std::atomic<int> g_level{LogLevel::kInfo};

}  // namespace

std::string LogLevel::String() const { return constant::EnumName(kLevelNames, value, "unknown"); }

Result<LogLevel> ParseLogLevel(std::string_view text) {
  if (auto v = constant::EnumValue(kLevelNames, text, true)) return LogLevel(*v);
  return Fail(Error::New("invalid log-level", ErrorKind::kInvalid));
}

LogLevel Level() { return LogLevel(g_level.load(std::memory_order_relaxed)); }

void SetLevel(LogLevel level) { g_level.store(level.value, std::memory_order_relaxed); }

}  // namespace harlix::log
