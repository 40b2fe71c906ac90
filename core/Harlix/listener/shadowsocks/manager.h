// The listener manager's ShadowSocks slot (the `ss-config` port value): one
// server, recreated when its settings text changes.
#pragma once

#include <memory>
#include <string>

#include "Harlix/constant/tunnel.h"

namespace harlix::listener::shadowsocks {

// Reads `settings` ("ss://method:password@host:port[,host:port]"; empty
// or unreadable: no server). An unchanged record keeps the running server;
// otherwise it is closed and, when enabled, a new one started. Failures are
// logged ("Start ShadowSocks server error: %s"), never returned.
void ReCreateShadowSocks(const std::string& settings, std::shared_ptr<constant::Tunnel> tunnel);
// The running server's settings text (JSON), empty without one.
std::string ShadowSocksConfig();
// Closes the running server.
void StopShadowSocks();

}  // namespace harlix::listener::shadowsocks
