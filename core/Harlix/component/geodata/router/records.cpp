/*
 * Decodes protobuf bytes into a message, sending the library's log messages to the engine's log
 * from the first call on.
 */
#include "Harlix/component/geodata/router/records.h"

#include <google/protobuf/stubs/logging.h>

#include <limits>

#include "Harlix/log/log.h"

namespace harlix::component::geodata::router {
namespace {

void ToEngineLog(google::protobuf::LogLevel, const char*, int, const std::string& message) {
  log::Debugln("[GEO] protobuf: %s", message);
}

}  // namespace

bool Parse(google::protobuf::MessageLite& message, std::string_view bytes) {
  static const bool routed = (google::protobuf::SetLogHandler(&ToEngineLog), true);
  (void)routed;
  // ParseFromArray takes the size as an int, so a longer input is refused before the cast could
  // change its length.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  return message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace harlix::component::geodata::router
