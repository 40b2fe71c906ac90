// The SOCKS server: SOCKS4, SOCKS4a and SOCKS5 clients on a TCP port, and
// the SOCKS5 UDP relay on a datagram socket of the same address. Every
// connection and datagram goes to the tunnel with its record.
#pragma once

#include <memory>
#include <string>

#include "Harlix/adapter/inbound/addition.h"
#include "Harlix/common/net/buffered_conn.h"
#include "Harlix/constant/tunnel.h"
#include "Harlix/listener/server/server.h"
#include "Harlix/listener/udpserver/udpserver.h"

namespace harlix::listener::socks {

inline constexpr char kDefaultName[] = "DEFAULT-SOCKS";

// The TCP side (default inbound name "DEFAULT-SOCKS").
Result<std::unique_ptr<server::Listener>> NewWithConfig(const config::AuthServer& cfg,
                                                        std::shared_ptr<constant::Tunnel> tunnel,
                                                        adapter::inbound::Additions additions = {});

// Serve one connection whose first byte (4 or 5) is buffered, not consumed.
Task<void> HandleSocks4(std::shared_ptr<net::BufferedConn> conn, std::shared_ptr<constant::Tunnel> tunnel,
                        auth::AuthStorePtr store, server::AdditionsPtr additions);
Task<void> HandleSocks5(std::shared_ptr<net::BufferedConn> conn, std::shared_ptr<constant::Tunnel> tunnel,
                        auth::AuthStorePtr store, server::AdditionsPtr additions);

// The UDP relay on `address`. It takes datagrams only from clients that
// hold an open UDP ASSOCIATE on the TCP port of the same number, and only
// while that control connection lasts.
Result<std::unique_ptr<udpserver::Server>> NewUDP(std::string_view address, std::shared_ptr<constant::Tunnel> tunnel,
                                                  adapter::inbound::Additions additions = {});

}  // namespace harlix::listener::socks
