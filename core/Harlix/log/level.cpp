#include "Harlix/log/level.h"

#include "Harlix/component/settings/published.h"

namespace harlix::log {

Result<LogLevel> ParseLogLevel(std::string_view text) {
  if (auto v = constant::EnumValue(constant::kLogLevelNames, text, true)) return LogLevel(*v);
  return Fail(Error::New("invalid log-level", ErrorKind::kInvalid));
}

// The published snapshot, never a parse's: checking a document must not
// change what live traffic prints.
LogLevel Level() { return component::settings::Published()->LogLevel; }

}  // namespace harlix::log
