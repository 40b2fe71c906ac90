// How the Hysteria client reaches the network: the outbound supplies one for
// every dial, with its own interface, routing mark, proxy and resolver.
#pragma once

#include <memory>
#include <string>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/context.h"

namespace harlix::transport::hysteria {

class PacketDialer {
 public:
  virtual ~PacketDialer() = default;
  // The context of the QUIC dial.
  virtual ContextPtr Ctx() = 0;
  // A UDP socket for talking to `remote`.
  virtual Task<Result<net::NetPacketConnPtr>> ListenPacket(const net::SocketAddr& remote) = 0;
  // "host:port" resolved to a UDP address.
  virtual Task<Result<net::SocketAddr>> RemoteAddr(const std::string& address) = 0;
};
using PacketDialerPtr = std::shared_ptr<PacketDialer>;

}  // namespace harlix::transport::hysteria
