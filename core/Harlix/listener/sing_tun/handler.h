// What the TUN's network stack delivers to: the protocol-server bridge for
// inbound type TUN, extended with DNS hijack (queries to the hijack
// destinations are answered by the engine's DNS service) and the ICMP echo
// decision (forward over a direct ICMP socket, or let the stack answer).
// Also the two interface finders a TUN installs: the one the device library
// uses and the one the engine's dialer asks for the outgoing interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Harlix/common/netip/addr.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/component/dialer/options.h"
#include "Harlix/component/tun/icmp.h"
#include "Harlix/component/tun/monitor.h"
#include "Harlix/component/tun/options.h"
#include "Harlix/listener/sing/sing.h"

namespace harlix::listener::sing_tun {

// Per-message read timeout of a hijacked DNS stream.
inline constexpr auto kDnsReadTimeout = std::chrono::seconds(10);
// The room a hijacked UDP answer may take.
inline constexpr size_t kDnsAnswerSize = 2048;

class ListenerHandler final : public component::tun::Handler {
 public:
  ListenerHandler(sing::ListenerHandlerPtr bridge, std::vector<netip::AddrPort> dns_adds, bool disable_icmp_forwarding)
      : bridge_(std::move(bridge)), DnsAdds(std::move(dns_adds)), DisableICMPForwarding(disable_icmp_forwarding) {}

  bool ShouldHijackDns(const netip::AddrPort& destination) const;

  Task<Error> NewConnection(net::NetConnPtr conn, netip::AddrPort source, netip::AddrPort destination) override;
  void NewPacket(std::span<const std::byte> payload, netip::AddrPort source, netip::AddrPort destination,
                 component::tun::PacketWriterPtr writer) override;
  Result<component::tun::DirectRoutePtr> PrepareConnection(const std::string& network, netip::AddrPort source,
                                                           netip::AddrPort destination,
                                                           component::tun::EchoReplySink replies,
                                                           Duration timeout) override;
  void NewError(const Error& err) override;

 private:
  sing::ListenerHandlerPtr bridge_;
  // The hijacked DNS questions in flight; stopped with the handler.
  TaskGroup dns_;
  // Forwards echoes; its reply thread ends with the handler.
  component::tun::IcmpConnector icmp_;

 public:
  const std::vector<netip::AddrPort> DnsAdds;
  const bool DisableICMPForwarding;
};

// Interface lookups over the engine's interface cache, reloading it when
// the system knows an interface the cache lacks.
class defaultInterfaceFinder final : public component::tun::InterfaceFinder {
 public:
  Error Update() override;
  Result<component::iface::InterfacePtr> ByName(const std::string& name) override;
  Result<component::iface::InterfacePtr> ByIndex(int index) override;
  Result<component::iface::InterfacePtr> ByAddr(const netip::Addr& addr) override;
};
// The one engine-wide instance.
std::shared_ptr<defaultInterfaceFinder> DefaultInterfaceFinder();

// The outgoing interface of the engine's own connections while a TUN with
// auto-detect-interface runs: never the TUN itself.
class cDialerInterfaceFinder final : public component::dialer::InterfaceFinder {
 public:
  cDialerInterfaceFinder(std::string tun_name, std::shared_ptr<component::tun::DefaultInterfaceMonitor> monitor)
      : tunName(std::move(tun_name)), defaultInterfaceMonitor(std::move(monitor)) {}

  std::string DefaultInterfaceName(const netip::Addr& destination) const;
  std::string FindInterfaceName(const netip::Addr& destination) override;

  const std::string tunName;
  const std::shared_ptr<component::tun::DefaultInterfaceMonitor> defaultInterfaceMonitor;
};

}  // namespace harlix::listener::sing_tun
