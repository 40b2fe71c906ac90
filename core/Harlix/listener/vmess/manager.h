// The listener manager's VMess slot (the `vmess-config` port value): one
// server, recreated when its settings change.
#pragma once

#include <memory>
#include <string>

#include "Harlix/constant/tunnel.h"

namespace harlix::listener::vmess {

// Reads `settings` ("vmess://" name ":" id "@" listen address; empty or
// unreadable: no server) into one user with AEAD authentication. An
// unchanged record keeps the running server; otherwise it is closed and,
// when enabled, a new one started. Failures are logged ("Start Vmess server
// error: %s"), never returned.
void ReCreateVmess(const std::string& settings, std::shared_ptr<constant::Tunnel> tunnel);
// The running server's settings text (JSON), empty without one.
std::string VmessConfig();
// Closes the running server.
void StopVmess();

}  // namespace harlix::listener::vmess
