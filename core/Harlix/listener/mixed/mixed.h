// The mixed server: SOCKS4, SOCKS4a, SOCKS5 and HTTP proxy clients on one
// port, told apart by the first byte each sends.
#pragma once

#include <memory>

#include "Harlix/listener/server/server.h"

namespace harlix::listener::mixed {

inline constexpr char kDefaultName[] = "DEFAULT-MIXED";

// The TCP listener (default inbound name "DEFAULT-MIXED"); its UDP side is
// socks::NewUDP on the same address.
Result<std::unique_ptr<server::Listener>> NewWithConfig(const config::AuthServer& cfg,
                                                        std::shared_ptr<constant::Tunnel> tunnel,
                                                        adapter::inbound::Additions additions = {});

// Byte 4: SOCKS4, 5: SOCKS5, anything else HTTP; a connection that sends
// nothing is closed without a byte written.
Task<void> HandleConn(net::NetConnPtr conn, std::shared_ptr<constant::Tunnel> tunnel, auth::AuthStorePtr store,
                      server::AdditionsPtr additions);

}  // namespace harlix::listener::mixed
