// The platform layer under the dialer: socket control steps, the socket
// options that pin an interface, set a routing mark, ask for Fast Open or
// multipath TCP, and the platform dialer that opens and connects sockets.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/component/dialer/options.h"
#include "Harlix/component/keepalive/keepalive.h"

namespace harlix::component::dialer {

// Runs on a new socket before it connects or binds; an error aborts.
using ControlFunc = std::function<Error(const std::string& network, const std::string& address, int fd)>;

// Chains `next` after `prev` (prev runs first and its error aborts).
ControlFunc ChainControl(ControlFunc prev, ControlFunc next);

enum class Platform { kLinux, kDarwin };
inline constexpr Platform kThisPlatform = Platform::kLinux;

struct SockOpt {
  int level = 0;
  int name = 0;
  std::vector<std::uint8_t> value;
};

// The option that pins a socket to an interface: macOS sets IP_BOUND_IF or
// IPV6_BOUND_IF to the index, Linux SO_BINDTODEVICE to the name.
SockOpt BindInterfaceOption(Platform p, const std::string& network, int index, const std::string& name);
// The option that sets a routing mark; macOS has none (the caller warns).
std::optional<SockOpt> RoutingMarkOption(Platform p, std::int32_t mark);
Error SetSockOpt(int fd, const SockOpt& opt);

// "tcp" or "udp" of `network` with the family digit of `to` ("tcp4", "udp6").
std::string FamilyNetwork(const std::string& network, const netip::AddrPort& to);

// Fills `ss` with the socket address of `ap` and returns its length.
socklen_t ToSockaddr(const netip::AddrPort& ap, sockaddr_storage* ss);

// Opens sockets and connects them, applying its settings first.
class PlatformDialer final : public NetDialer {
 public:
  ControlFunc Control;
  std::optional<netip::AddrPort> LocalAddr;
  std::optional<keepalive::KeepAliveConfig> KeepAlive;
  bool MultipathTCP = false;
  std::int32_t RoutingMark = 0;

  // `address` is an IP literal with a port; `network` "tcp", "tcp4", "udp6" ...
  Task<Result<net::NetConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override;
  // A TCP connection whose SYN carries `early_data` (TCP Fast Open).
  Task<Result<net::NetConnPtr>> DialEarly(ContextPtr ctx, std::string network, std::string address,
                                          std::span<const std::byte> early_data);
};

// Opens datagram sockets with a control step.
struct ListenConfig {
  ControlFunc Control;
  Task<Result<net::NetPacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address) const;
};

}  // namespace harlix::component::dialer
