/*
 * Opens connections to DNS servers along a route picked anew for each dial. The address becomes a
 * metadata record, Choose turns the record into a Route, and the dial then goes either through the
 * route's outbound, with logging and tracking, or through the engine's own dialer bound to an
 * interface name. Datagram dials resolve the host first because they need a numeric target; stream
 * dials keep the name until the rules or a layer 3 outbound need an address. The record is shared
 * and changed in place, so later steps see an address found earlier.
 */
#include "Harlix/tunnel/dnsdialer/dns_dialer.h"

#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/packet/packet.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/tunnel/road/match.h"
#include "Harlix/tunnel/road/metadata.h"
#include "Harlix/tunnel/state.h"
#include "Harlix/tunnel/statistic/manager.h"
#include "Harlix/tunnel/statistic/tracker.h"

namespace harlix::tunnel::dnsdialer {

namespace resolver = component::resolver;
namespace dialer = component::dialer;
using constant::Metadata;
using constant::MetadataPtr;

// The outbound of one dial, or none with the interface to bind to.
struct DNSDialer::Route {
  // Null means a direct dial, and interface_name is read only in that case.
  constant::ProxyAdapterPtr proxy;
  // Keeps the rule alive while the dial hands out raw pointers to it; null when no rule took part.
  constant::RulePtr rule;
  std::string interface_name;
};

namespace {

// A malformed address fails here, before any lookup or routing: "no-port" gives "missing port in
// address".
Result<MetadataPtr> NewRecord(const std::string& address, bool udp) {
  auto md = std::make_shared<Metadata>();
  md->type = constant::Type::kINNER;
  md->network = udp ? constant::NetWork::kUDP : constant::NetWork::kTCP;
  if (auto err = md->SetRemoteAddress(address)) return Fail(err);
  return md;
}

// A connection through the route's outbound, listed with the engine's
// statistics (without counting its bytes); unchanged when there are none.
constant::ConnPtr Track(constant::ConnPtr conn, const MetadataPtr& md, const constant::Rule* rule) {
  // The local pointer keeps one services object for both the null test and the use below.
  const constant::EngineServicesPtr services = constant::Services();
  if (!services->statistics) return conn;
  return statistic::NewTCPTracker(std::move(conn), services->statistics, md, rule, 0, 0, false);
}

constant::PacketConnPtr Track(constant::PacketConnPtr conn, const MetadataPtr& md, const constant::Rule* rule) {
  const constant::EngineServicesPtr services = constant::Services();
  if (!services->statistics) return conn;
  return statistic::NewUDPTracker(std::move(conn), services->statistics, md, rule, 0, 0, false);
}

// A packet connection through the route's outbound, logged and tracked.
Task<Result<constant::PacketConnPtr>> ListenThrough(const ContextPtr& ctx, const MetadataPtr& md,
                                                    const constant::ProxyAdapterPtr& proxy,
                                                    const constant::Rule* rule) {
  // Refused before the outbound is asked to open anything, and returned without a log entry.
  if (!proxy->SupportUDP()) co_return Fail(ErrUDPNotSupported(proxy->Name()));
  auto pc = co_await proxy->ListenPacketContext(ctx, md);
  if (!pc) {
    road::LogMetadataErr(*md, rule, *proxy, pc.error());
    co_return Fail(pc.error());
  }
  // Logged before wrapping, so the log is given the outbound's own connection and not the tracker.
  road::LogMetadata(*md, rule, **pc);
  co_return Track(*pc, md, rule);
}

}  // namespace

Error ErrUDPNotSupported(const std::string& proxy_name) {
  return Errorf("proxy adapter [%s] UDP is not supported", proxy_name);
}

DNSDialer::DNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxy_adapter, std::string proxy_name)
    : r_(std::move(r)), proxy_adapter_(std::move(proxy_adapter)), proxy_name_(std::move(proxy_name)) {}

DNSDialerPtr NewDNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxy_adapter, std::string proxy_name) {
  return std::make_shared<const DNSDialer>(std::move(r), std::move(proxy_adapter), std::move(proxy_name));
}

// Does nothing for a record that is already resolved or has no host name, so callers need not know
// whether an earlier step has run it. DialContext and Choose both call it for a datagram under
// "RULES".
Task<Error> DNSDialer::ResolveDestination(const ContextPtr& ctx, Metadata& md) const {
  if (md.Resolved() || md.host.empty()) co_return Error{};
  auto ip = co_await resolver::ResolveIPWithResolver(ctx, md.host, r_);
  if (!ip) co_return ip.error();
  // An IPv4 address in IPv6-mapped form becomes plain IPv4, so IPv4 ranges in the rules can match
  // it.
  md.dst_ip = ip->Unmap();
  co_return Error{};
}

// The order sets precedence: the fixed outbound, then "RULES", then an outbound of that name, and
// last the name as an interface. A name missing from the proxy table is therefore no error here;
// "lo" becomes an interface to bind to, and an outbound called "lo" would win over it.
Task<Result<DNSDialer::Route>> DNSDialer::Choose(const ContextPtr& ctx, const MetadataPtr& md) const {
  if (proxy_adapter_) co_return Route{proxy_adapter_, nullptr, ""};
  if (proxy_name_ == kRulesProxyName) {
    // Rules may match on the address, so even a stream dial is resolved first, and a failed lookup
    // ends the dial.
    if (auto err = co_await ResolveDestination(ctx, *md)) co_return Fail(err);
    // The engine's tunnel state routes the query; without one there are no
    // sets to choose from.
    const std::shared_ptr<State> state = constant::TunnelState();
    LiveSetsPtr live = state ? state->Live() : std::make_shared<const LiveSets>();
    auto choice = co_await road::ResolveMetadata(md, std::move(live));
    if (!choice) co_return Fail(choice.error());
    co_return Route{choice->proxy, choice->rule, ""};
  }
  if (constant::ProxyPtr proxy = constant::LookupProxy(proxy_name_)) co_return Route{std::move(proxy), nullptr, ""};
  co_return Route{nullptr, nullptr, proxy_name_};
}

Task<Result<net::NetConnPtr>> DNSDialer::DialContext(ContextPtr ctx, std::string network, std::string address) const {
  // Any network without "tcp" in it, even an empty one, counts as datagram.
  const bool udp = network.find("tcp") == std::string::npos;
  auto md = NewRecord(address, udp);
  if (!md) co_return Fail(md.error());
  if (udp) {
    if (auto err = co_await ResolveDestination(ctx, **md)) co_return Fail(err);
  }
  auto route = co_await Choose(ctx, *md);
  if (!route) co_return Fail(route.error());
  const auto& proxy = route->proxy;
  const constant::Rule* rule = route->rule.get();

  if (udp && proxy) {
    auto pc = co_await ListenThrough(ctx, *md, route->proxy, route->rule.get());
    if (!pc) co_return Fail(pc.error());
    // Ties the packet connection to one peer so that it can be used as a stream-like connection.
    // The dereference relies on the address having been resolved above.
    co_return net::packet::NewBindPacketConn(*pc, *(*md)->UDPAddr());
  }
  if (udp) {
    // The target is already numeric, so no resolver is passed, unlike in the stream case at the
    // end.
    const auto target = netip::AddrPort((*md)->dst_ip.Unmap(), (*md)->dst_port).String();
    std::vector<dialer::Option> options{dialer::WithInterface(route->interface_name)};
    co_return co_await dialer::DialContext(ctx, network, target, std::move(options));
  }
  if (proxy) {
    // For such an outbound the name is replaced by its address: the host is cleared once resolved,
    // leaving dst_ip as the only destination.
    if (proxy->IsL3Protocol(*md)) {
      if (auto err = co_await ResolveDestination(ctx, **md)) co_return Fail(err);
      (*md)->host.clear();
    }
    auto conn = co_await proxy->DialContext(ctx, *md);
    if (!conn) {
      road::LogMetadataErr(**md, rule, *proxy, conn.error());
      co_return Fail(conn.error());
    }
    road::LogMetadata(**md, rule, **conn);
    co_return Track(*conn, *md, rule);
  }
  // The original address still holds the name, and the dialer looks it up with r_.
  std::vector<dialer::Option> options{dialer::WithResolver(r_), dialer::WithInterface(route->interface_name)};
  co_return co_await dialer::DialContext(ctx, network, address, std::move(options));
}

Task<Result<net::NetPacketConnPtr>> DNSDialer::ListenPacket(ContextPtr ctx, std::string network,
                                                            std::string address) const {
  auto md = NewRecord(address, true);
  if (!md) co_return Fail(md.error());
  if (auto err = co_await ResolveDestination(ctx, **md)) co_return Fail(err);
  auto route = co_await Choose(ctx, *md);
  if (!route) co_return Fail(route.error());
  if (route->proxy) {
    auto pc = co_await ListenThrough(ctx, *md, route->proxy, route->rule.get());
    if (!pc) co_return Fail(pc.error());
    co_return *pc;
  }
  // Port 0 lets the system pick the local port; the server's address is passed separately as the
  // destination.
  auto d = dialer::NewDialer({dialer::WithInterface(route->interface_name)});
  co_return co_await d.ListenPacket(ctx, network, ":0", (*md)->AddrPort());
}

}  // namespace harlix::tunnel::dnsdialer
