// Dialers that do not open sockets themselves but ask an outbound proxy to
// carry the connection: the engine Dialer form (proxy chains, dialer-proxy)
// and the form for code that names destinations by socket address.
#pragma once

#include <memory>
#include <string>

#include "Harlix/component/slowdown/slowdown.h"
#include "Harlix/constant/adapters.h"

namespace harlix::component::proxydialer {

// The engine Dialer that dials through `proxy`, reaching the proxy's server
// with `dialer`. With `statistic`, every connection it makes is listed among
// the live connections (without counting towards the totals).
std::shared_ptr<constant::Dialer> New(constant::ProxyAdapterPtr proxy, std::shared_ptr<constant::Dialer> dialer,
                                      bool statistic);

// The dialer through the proxy or group `name` of the current proxy table;
// "proxyName[<name>] not found" when there is none.
Result<std::shared_ptr<constant::Dialer>> NewByName(const std::string& name, std::shared_ptr<constant::Dialer> dialer);

// Dialing by destination socket address (an IP or a host name, and a port).
class ToolkitDialer {
 public:
  virtual ~ToolkitDialer() = default;
  virtual Task<Result<net::NetConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                    net::SocketAddr destination) = 0;
  virtual Task<Result<net::NetPacketConnPtr>> ListenPacket(ContextPtr ctx, net::SocketAddr destination) = 0;
};
using ToolkitDialerPtr = std::shared_ptr<ToolkitDialer>;

// Through `proxy` as New does.
ToolkitDialerPtr NewToolkitDialer(constant::ProxyAdapterPtr proxy, std::shared_ptr<constant::Dialer> dialer,
                                  bool statistic);
// Through the proxy named `proxy_name`, looked up afresh on every call;
// `dialer` itself when the name is empty.
ToolkitDialerPtr NewByNameToolkitDialer(std::string proxy_name, std::shared_ptr<constant::Dialer> dialer);
// `inner`'s calls slowed down by `slow_down` after repeated failures.
ToolkitDialerPtr NewSlowDownToolkitDialer(ToolkitDialerPtr inner, slowdown::SlowDownPtr slow_down);

}  // namespace harlix::component::proxydialer
