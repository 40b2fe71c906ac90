// Fixed-target tunnels: every TCP connection and every UDP datagram that
// arrives on the address goes to one configured destination, optionally
// through one named proxy. No protocol is spoken with the client.
#pragma once

#include <memory>
#include <string>

#include "Harlix/adapter/inbound/addition.h"
#include "Harlix/constant/tunnel.h"
#include "Harlix/listener/server/plain.h"
#include "Harlix/listener/udpserver/udpserver.h"

namespace harlix::listener::tunnel {

class Listener : public server::PlainListener {
 public:
  // Binds `address` on every worker; `target` is "host:port" ("invalid
  // target address %s" otherwise, the socket closed again).
  static Result<std::unique_ptr<Listener>> New(std::string_view address, std::string_view target, std::string proxy,
                                               std::shared_ptr<constant::Tunnel> tunnel,
                                               adapter::inbound::Additions additions = {});
  using PlainListener::PlainListener;
};

// The UDP side: each datagram goes to `target` and replies come back from
// the tunnel's own address, whatever their source was.
Result<std::unique_ptr<udpserver::Server>> NewUDP(std::string_view address, std::string_view target, std::string proxy,
                                                  std::shared_ptr<constant::Tunnel> tunnel,
                                                  adapter::inbound::Additions additions = {});

}  // namespace harlix::listener::tunnel
