// The outbound contracts: an outbound protocol, group or built-in outbound is
// a ProxyAdapter, which the engine holds wrapped as a Proxy; the connections
// it returns are Conn and PacketConn; a Dialer is how it reaches the network.
// Implementations: adapters and groups (outbound subsystem), the plain dialer
// and the dialer through a named proxy (component/dialer, component/proxydialer).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/net/packet/packet.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/common/utils/ranges.h"
#include "Harlix/constant/adapter_type.h"
#include "Harlix/constant/chain.h"
#include "Harlix/constant/metadata.h"

namespace harlix::common::pool {
class Buffer;
}

namespace harlix::constant {

class ProxyAdapter;
class Proxy;
using ProxyPtr = std::shared_ptr<Proxy>;

// Dial settings of an outbound as shown to others (the proxy JSON shows them).
struct ProxyInfo {
  bool xudp = false;
  bool tfo = false;
  bool mptcp = false;
  bool smux = false;
  std::string interface_name;
  int routing_mark = 0;
  std::string dialer_proxy;
};

// One delay test: when it ran and its delay in milliseconds (0: failed).
// JSON keys "time" and "delay".
struct DelayHistory {
  std::chrono::system_clock::time_point time;
  std::uint16_t delay = 0;
};

// A proxy's state for one test URL. JSON keys "alive" and "history".
struct ProxyState {
  bool alive = false;
  std::vector<DelayHistory> history;
};

// The chain part of an outbound connection.
class Connection {
 public:
  virtual ~Connection() = default;
  // The names of the proxies and groups the connection went through, the
  // proxy that carries it first.
  virtual const Chain& Chains() const = 0;
  // Appends `adapter`'s name to the chain; called by each group on the way out.
  virtual void AppendToChains(const ProxyAdapter& adapter) = 0;
  // The host part (name or IP, no port) of the address the connection is
  // really connected to; the host of the adapter's server address when the
  // socket's remote address gives none.
  virtual std::string RemoteDestination() const = 0;
};

// An outbound stream connection. It belongs to the caller that dialled it,
// who closes it. Read and Write (and their buffer forms) may run at the same
// time, one call of each at a time.
class Conn : public net::NetConn, public Connection {
 public:
  // Appends what one read brings to the free room of `buf` (Extend); the
  // error of that read otherwise.
  virtual Task<Error> ReadBuffer(common::pool::Buffer& buf) = 0;
  // Writes every readable byte of `buf`, which the call takes over.
  virtual Task<Error> WriteBuffer(common::pool::Buffer buf) = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// An outbound packet connection, with the pooled read of WaitReadFrom.
class PacketConn : public net::packet::EnhancePacketConn, public Connection {
 public:
  // Resolves the record's host to its destination IP through this
  // outbound's own resolution rules when the record has no IP yet. Completes
  // when the record is updated or the lookup failed.
  virtual Task<Error> ResolveUDP(ContextPtr ctx, const MetadataPtr& metadata) = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// How an outbound reaches the network.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // A stream connection to `address` (host:port) over `network` ("tcp",
  // "tcp4", "tcp6"). Completes when connected, or with ctx's error.
  virtual Task<Result<net::NetConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) = 0;
  // A datagram socket for `network` ("udp", "udp4", "udp6") bound to
  // `address` (empty: any), meant for `rAddrPort` (may be unset).
  virtual Task<Result<net::NetPacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                           netip::AddrPort rAddrPort) = 0;
};

// One outbound protocol, group or built-in outbound. Every operation may be
// called from many tasks at once; implementations guard their own state.
class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;

  // The server address as host:port; empty for built-ins.
  virtual std::string Addr() const = 0;
  // Releases the adapter's resources (pooled clients, sockets).
  virtual Error Close() = 0;
  // A stream connection to the record's destination through this outbound.
  // Completes when the protocol's connection is ready (or lazily, for
  // transports that send their request with the first write); the chain
  // already holds this adapter's name.
  virtual Task<Result<ConnPtr>> DialContext(ContextPtr ctx, const MetadataPtr& metadata) = 0;
  // The same, reaching the server through `dialer` (proxy chains); adapters
  // that cannot do so fail.
  virtual Task<Result<ConnPtr>> DialContextWithDialer(ContextPtr ctx, Dialer& dialer, const MetadataPtr& metadata) = 0;
  // True when the outbound carries IP packets: the caller resolves the host
  // first and dials by IP.
  virtual bool IsL3Protocol(const MetadataPtr& metadata) const = 0;
  // A packet flow to the destination through this outbound.
  virtual Task<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const MetadataPtr& metadata) = 0;
  virtual Task<Result<PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, Dialer& dialer,
                                                             const MetadataPtr& metadata) = 0;
  // The adapter's description for the control plane, as JSON text.
  virtual Result<std::string> MarshalJSON() const = 0;
  // The configured name, unique among all proxies and groups.
  virtual const std::string& Name() const = 0;
  virtual constant::ProxyInfo ProxyInfo() const = 0;
  // Runs this protocol's handshake over the already open `c` (relay chains);
  // completes when the wrapped connection is ready.
  virtual Task<Result<net::NetConnPtr>> StreamConnContext(ContextPtr ctx, net::NetConnPtr c,
                                                          const MetadataPtr& metadata) = 0;
  // UDP can be relayed.
  virtual bool SupportUDP() const = 0;
  // UDP is carried over a stream.
  virtual bool SupportUOT() const = 0;
  // The networks for which the *WithDialer operations work; 255 for none.
  virtual NetWork SupportWithDialer() const = 0;
  virtual AdapterType Type() const = 0;
  // For a group, the member that would carry this flow now (with `touch`,
  // the group's providers are marked as in use); null for a single proxy.
  virtual ProxyPtr Unwrap(const MetadataPtr& metadata, bool touch) = 0;
};
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

using StatusRanges = common::utils::IntRanges<std::uint16_t>;

// The engine's wrapper of every outbound: the adapter plus its health state.
class Proxy : public ProxyAdapter {
 public:
  virtual ProxyAdapterPtr Adapter() const = 0;
  // Alive as last tested against `url`.
  virtual bool AliveForTestUrl(const std::string& url) const = 0;
  // The recent results of the default test, oldest first.
  virtual std::vector<constant::DelayHistory> DelayHistory() const = 0;
  // The state for every other test URL.
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
  // The last delay in milliseconds against `url` (65535: failed, or never tested).
  virtual std::uint16_t LastDelayForTestUrl(const std::string& url) const = 0;
  // Runs one delay test against `url`, expecting a status in `expected`
  // (empty: any success), and records its result. Completes with the delay
  // in milliseconds or the failure.
  virtual Task<Result<std::uint16_t>> URLTest(ContextPtr ctx, const std::string& url, const StatusRanges& expected) = 0;
};

// A proxy group as opposed to a single proxy.
class Group {
 public:
  virtual ~Group() = default;
  // Marks the group as in use, which starts its lazy health checks.
  virtual void Touch() = 0;
  // Tests every member; the delay of each by member name.
  virtual Task<Result<std::map<std::string, std::uint16_t>>> URLTest(ContextPtr ctx, const std::string& url,
                                                                     const StatusRanges& expected) = 0;
};

}  // namespace harlix::constant
