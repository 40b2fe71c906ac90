/*
 * Turns a host and port into a connection, or a local address into a packet socket, with the
 * engine's settings applied. DialContext settles the network name, resolves the host and then
 * either attempts the only address itself or hands the list to one of four strategies; dialContext
 * makes a single attempt with its own PlatformDialer. ListenPacket and ICMPControl pick the
 * interface through the same InterfaceFor as a dial does, so the precedence agrees. An attempt
 * takes its keep-alive, interface and mark from one settings snapshot.
 */
#include "Harlix/component/dialer/dialer.h"

#include <atomic>
#include <mutex>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/sockopt/reuse.h"
#include "Harlix/component/dialer/bind.h"
#include "Harlix/component/dialer/tfo.h"
#include "Harlix/component/settings/settings.h"

namespace harlix::component::dialer {

namespace {

Task<Result<NetConnPtr>> serialSingleStackDialContext(ContextPtr ctx, std::string network, AddrList ips,
                                                      std::string port, option opt) {
  co_return co_await serialDialContext(ctx, network, ips, port, opt);
}
Task<Result<NetConnPtr>> serialDualStackDialContext(ContextPtr ctx, std::string network, AddrList ips, std::string port,
                                                    option opt) {
  co_return co_await dualStackDialContext(&serialDialContext, ctx, network, ips, port, opt);
}
Task<Result<NetConnPtr>> concurrentSingleStackDialContext(ContextPtr ctx, std::string network, AddrList ips,
                                                          std::string port, option opt) {
  co_return co_await parallelDialContext(ctx, network, ips, port, opt);
}
Task<Result<NetConnPtr>> concurrentDualStackDialContext(ContextPtr ctx, std::string network, AddrList ips,
                                                        std::string port, option opt) {
  // Only a family preference needs the race and its head start. Without one, both families go into
  // a single parallel dial and no fallback delay can occur.
  if (opt.prefer == 4 || opt.prefer == 6) {
    co_return co_await dualStackDialContext(&parallelDialContext, ctx, network, ips, port, opt);
  }
  co_return co_await parallelDialContext(ctx, network, ips, port, opt);
}

// The addresses of `host` for the dial's network, unmapped.
Task<Result<AddrList>> LookupFor(const ContextPtr& ctx, const std::string& network, const std::string& host,
                                 resolver::ResolverPtr r) {
  if (!r) r = resolver::ProxyServerHostResolver.load();
  // A placeholder; each of the three branches below assigns it.
  Result<AddrList> ips = Fail(Error());
  if (network == "tcp4" || network == "udp4") {
    ips = co_await resolver::LookupIPv4WithResolver(ctx, host, r);
  } else if (network == "tcp6" || network == "udp6") {
    ips = co_await resolver::LookupIPv6WithResolver(ctx, host, r);
  } else {
    // Takes both families for "tcp" and "udp". An unknown name such as "ip4" lands here too and is
    // rejected by DialContext only after the lookup.
    ips = co_await resolver::LookupIPWithResolver(ctx, host, r);
  }
  if (!ips) co_return Fail(Errorf("dns resolve failed: %w", ips.error()));
  for (auto& ip : *ips) ip = ip.Unmap();
  co_return ips;
}

// The interface for a destination: the option's, the process default, or
// the installed finder's answer. A dial always has a destination; a packet
// socket may have none, and the finder is asked all the same (it answers
// for the unset address as it sees fit).
std::string InterfaceFor(const option& opt, const netip::Addr& destination, const settings::Snapshot& engine,
                         bool ask_without_destination = false) {
  std::string name = opt.interfaceName;
  if (name.empty()) name = engine.Interface;
  // With no finder installed the name stays empty, which callers read as "bind to no interface".
  if (name.empty() && (destination.IsValid() || ask_without_destination)) {
    if (auto finder = ActiveInterfaceFinder()) name = finder->FindInterfaceName(destination);
  }
  return name;
}

}  // namespace

const Error& ErrInvalidNetworkStack() {
  static const Error e = Error::New("invalided network stack", ErrorKind::kInvalid);
  return e;
}

bool GetTcpConcurrent() { return settings::Current()->TCPConcurrent; }

Task<Result<NetConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address,
                                     std::vector<Option> options) {
  option opt = ApplyOptions(options);
  if (opt.network == 4 || opt.network == 6) {
    // The option overrides a family already in the name: "udp6" with 4 becomes "udp4".
    network = Sprintf("%s%d", network.find("tcp") != std::string::npos ? "tcp" : "udp", opt.network);
  }
  auto hp = netip::SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  auto& [host, port] = *hp;
  auto ips = co_await LookupFor(ctx, network, host, opt.resolver);
  if (!ips) co_return Fail(ips.error());
  // Checked after the lookup, so an unknown network with an unresolvable host reports the DNS
  // error.
  const bool dual = network == "tcp" || network == "udp";
  const bool single = network == "tcp4" || network == "tcp6" || network == "udp4" || network == "udp6";
  if (!dual && !single) co_return Fail(ErrInvalidNetworkStack());
  // An empty list does not enter here; it goes on to a strategy, which reports that there is no
  // address.
  if (ips->size() == 1) {
    // One address (an IP literal, the usual case): nothing to race or to
    // fall back to, so it is dialled here, with the error every dial mode
    // reports for one address.
    auto r = co_await dialContext(ctx, network, ips->front(), port, opt);
    if (r) co_return r;
    // Wrapping with %w keeps the cause testable: a refused "tcp" dial reads "connect failed:
    // connection refused" and still matches kRefused, while "tcp4" gets no prefix.
    Error err = Error::Join({r.error()});
    if (dual) err = Error::Join({Errorf("connect failed: %w", err)});
    co_return Fail(err);
  }
  const bool concurrent = settings::Current(ctx)->TCPConcurrent;
  DialFunc dial = dual ? (concurrent ? &concurrentDualStackDialContext : &serialDualStackDialContext)
                       : (concurrent ? &concurrentSingleStackDialContext : &serialSingleStackDialContext);
  co_return co_await dial(ctx, network, std::move(*ips), port, opt);
}

Task<Result<NetConnPtr>> dialContext(ContextPtr ctx, std::string network, netip::Addr destination, std::string port,
                                     option opt) {
  // The conversion may replace both address and port, so everything below, the choice of interface
  // included, uses ip and p rather than the arguments.
  auto [ip, p] = resolver::LookupIP4P(destination, port);
  std::string address = netip::JoinHostPort(ip.String(), p);

  PlatformDialer d;
  if (opt.netDialer) {
    auto* platform = dynamic_cast<PlatformDialer*>(opt.netDialer.get());
    // A dialer of another type does the whole attempt itself; none of the settings below reach it.
    if (!platform) co_return co_await opt.netDialer->DialContext(ctx, network, address);
    // Copied, because the steps below change the dialer and the option's object may be shared by
    // other attempts.
    d = *platform;
  }
  const settings::SnapshotPtr engine = settings::Current(ctx);
  d.KeepAlive = keepalive::ConfigOf(*engine);
  if (opt.mpTcp) d.MultipathTCP = true;

  std::string name = InterfaceFor(opt, ip, *engine);
  if (!name.empty()) {
    Error e = opt.fallbackBind ? fallbackBindIfaceToDialer(d, name, network, ip) : bindIfaceToDialer(d, name);
    if (e) co_return Fail(e);
  }
  // Zero in the option means unset: option 0x10 wins over an engine mark of 0x20, and option 0
  // yields 0x20.
  bindMarkToDialer(d, opt.routingMark != 0 ? opt.routingMark : engine->RoutingMark);

  // The returned connection dials on its first write, so success here does not show that the peer
  // is reachable.
  if (opt.tfo) co_return dialTFO(std::move(d), network, address);
  co_return co_await d.DialContext(ctx, network, address);
}

Task<Result<NetPacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                            netip::AddrPort remote, std::vector<Option> options) {
  option opt = ApplyOptions(options);
  ListenConfig lc;
  // Set before the interface step, which is chained onto the control step already present;
  // assigning it later would drop the binding.
  if (opt.addrReuse) {
    lc.Control = [](const std::string&, const std::string&, int fd) -> Error {
      return common::sockopt::RawConnReuseaddr(fd);
    };
  }
  netip::Addr remote_ip = remote.addr().Unmap();
  const settings::SnapshotPtr engine = settings::Current(ctx);
  // A loopback remote uses no interface even if the option names one. An unset remote is not
  // loopback, so the finder is still asked.
  std::string name = remote_ip.IsLoopback() ? std::string() : InterfaceFor(opt, remote_ip, *engine, true);
  if (!name.empty()) {
    if (opt.fallbackBind) {
      auto bound = fallbackBindIfaceToListenConfig(name, network, address);
      if (!bound) co_return Fail(bound.error());
      address = *bound;
    } else if (Error e = bindIfaceToListenConfig(lc, name)) {
      co_return Fail(e);
    }
  }
  bindMarkToListenConfig(lc, opt.routingMark != 0 ? opt.routingMark : engine->RoutingMark);
  co_return co_await lc.ListenPacket(ctx, network, address);
}

Task<Result<NetConnPtr>> Dialer::DialContext(ContextPtr ctx, std::string network, std::string address) {
  std::vector<Option> options{WithOption(Opt)};
  // The namespace qualifier is needed: an unqualified DialContext would find this method instead
  // of the free function.
  co_return co_await dialer::DialContext(std::move(ctx), std::move(network), std::move(address), std::move(options));
}

Task<Result<NetPacketConnPtr>> Dialer::ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                    netip::AddrPort remote) {
  std::vector<Option> options{WithOption(Opt)};
  co_return co_await dialer::ListenPacket(std::move(ctx), std::move(network), std::move(address), std::move(remote),
                                          std::move(options));
}

Dialer NewDialer(std::vector<Option> options) { return Dialer(ApplyOptions(options)); }

ControlFunc ICMPControl(netip::Addr destination) {
  return [destination](const std::string& network, const std::string& address, int fd) -> Error {
    // Read when the step runs, not when it is created, so a later change of the default interface
    // or mark takes effect.
    const settings::SnapshotPtr engine = settings::Current();
    std::string name = InterfaceFor(option{}, destination, *engine);
    // Never dials; it only receives the interface step in its Control, which is then run on fd.
    PlatformDialer scratch;
    if (!name.empty()) {
      if (Error e = bindIfaceToDialer(scratch, name)) return e;
    }
    if (Error e = bindMarkToSocket(fd, engine->RoutingMark)) return e;
    if (scratch.Control) return scratch.Control(network, address, fd);
    return {};
  };
}

}  // namespace harlix::component::dialer
