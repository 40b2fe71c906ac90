/*
 * Checks port numbers against 0 to 65535 and reports the first bad one under its configuration
 * key.
 */
#include "Harlix/config/ports.h"

#include <utility>

#include "Harlix/common/errors/format.h"

namespace harlix::config {

// The 64-bit parameter lets a value such as 65536 arrive whole and be refused instead of wrapping
// to 0.
Error CheckPort(std::string_view key, std::int64_t port) {
  if (port >= 0 && port <= 65535) return {};
  return ErrorfKind(ErrorKind::kInvalid, "%s: %d is out of range (0 to 65535)", key, port);
}

Error CheckPorts(const RawConfig& raw) {
  const std::pair<const char*, std::int64_t> ports[] = {
      {"port", raw.Port},
      {"socks-port", raw.SocksPort},
      {"redir-port", raw.RedirPort},
      {"tproxy-port", raw.TProxyPort},
      {"mixed-port", raw.MixedPort},
  };
  for (const auto& [key, port] : ports) {
    if (Error e = CheckPort(key, port)) return e;
  }
  return {};
}

}  // namespace harlix::config
