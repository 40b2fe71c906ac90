// The one place where the engine opens sockets towards the network: resolves
// the destination, dials its addresses serially, in parallel or as an
// IPv4/IPv6 race with a 300 ms fallback, and applies the interface, mark,
// keep-alive, Fast Open and multipath settings to every attempt.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/component/dialer/options.h"
#include "Harlix/component/dialer/platform.h"
#include "Harlix/constant/adapters.h"

namespace harlix::component::dialer {

using net::NetConnPtr;
using net::NetPacketConnPtr;
using resolver::AddrList;

const Error& ErrNoIP();                 // "no ip address"
const Error& ErrInvalidNetworkStack();  // "invalided network stack"

// `network` is "tcp", "udp", "tcp4", "tcp6", "udp4" or "udp6"; `address` is
// host and port ("example.org:443", "[::1]:53").
Task<Result<NetConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address,
                                     std::vector<Option> options = {});
// A UDP socket bound to `address`; the interface is chosen for `remote`
// (which may be unset).
Task<Result<NetPacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                            netip::AddrPort remote, std::vector<Option> options = {});

// The engine's plain dialer: one applied option record, copied by value.
class Dialer final : public constant::Dialer {
 public:
  Dialer() = default;
  explicit Dialer(option opt) : Opt(std::move(opt)) {}

  Task<Result<NetConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override;
  Task<Result<NetPacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                              netip::AddrPort remote) override;

  option Opt;
};
Dialer NewDialer(std::vector<Option> options);

// Whether the addresses of one list are dialled all at once rather than in
// order (`tcp-concurrent` of the engine's current settings).
bool GetTcpConcurrent();

// The control step for the ICMP sockets of the direct echo forwarding.
ControlFunc ICMPControl(netip::Addr destination);

// The address of interface `name` a socket towards `destination` (may be
// unset) should bind, with `port`; "addr not found" when there is none.
Result<net::SocketAddr> LookupLocalAddrFromIfaceName(const std::string& name, const std::string& network,
                                                     const netip::Addr& destination, std::uint16_t port);

// The shape of the serial and parallel dials, which the race also takes.
using DialFunc = Task<Result<NetConnPtr>> (*)(ContextPtr ctx, std::string network, AddrList ips, std::string port,
                                              option opt);

// One connection attempt to one address (IP4P conversion, keep-alive,
// multipath, interface, mark, Fast Open).
Task<Result<NetConnPtr>> dialContext(ContextPtr ctx, std::string network, netip::Addr destination, std::string port,
                                     option opt);
Task<Result<NetConnPtr>> serialDialContext(ContextPtr ctx, std::string network, AddrList ips, std::string port,
                                           option opt);
Task<Result<NetConnPtr>> parallelDialContext(ContextPtr ctx, std::string network, AddrList ips, std::string port,
                                             option opt);
// Races the IPv4 list against the IPv6 list, each dialled with `fn`.
Task<Result<NetConnPtr>> dualStackDialContext(DialFunc fn, ContextPtr ctx, std::string network, AddrList ips,
                                              std::string port, option opt);

}  // namespace harlix::component::dialer
