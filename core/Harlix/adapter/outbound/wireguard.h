// The "wireguard" outbound: connections leave through a WireGuard tunnel (or
// its AmneziaWG variant) run entirely in user space: a WireGuard device, the
// user-space TCP/IP stack as its tunnel interface, and a UDP binding that
// carries the encrypted messages to the peers through the engine's dialer.
// The device starts on the first dial or listen.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Harlix/adapter/outbound/base.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/common/runtime/sync.h"

namespace harlix::component::netstack {
class Interface;
}
namespace harlix::transport::wireguard {
class Device;
}
namespace harlix::component::resolver {
class Resolver;
}

namespace harlix::adapter::outbound {

struct WireGuardPeerOption {
  std::string server;
  int port = 0;
  std::string public_key;
  std::string pre_shared_key;
  std::vector<std::uint8_t> reserved;
  std::vector<std::string> allowed_ips;
};
HARLIX_STRUCTURE(WireGuardPeerOption, HARLIX_FIELD(server, R"(proxy:"server")"), HARLIX_FIELD(port, R"(proxy:"port")"),
                 HARLIX_FIELD(public_key, R"(proxy:"public-key,omitempty")"),
                 HARLIX_FIELD(pre_shared_key, R"(proxy:"pre-shared-key,omitempty")"),
                 HARLIX_FIELD(reserved, R"(proxy:"reserved,omitempty")"),
                 HARLIX_FIELD(allowed_ips, R"(proxy:"allowed-ips,omitempty")"))

struct AmneziaWGOption {
  int jc = 0, jmin = 0, jmax = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  std::string h1, h2, h3, h4, i1, i2, i3, i4, i5, j1, j2, j3;
  std::int64_t itime = 0;
};
HARLIX_STRUCTURE(AmneziaWGOption, HARLIX_FIELD(jc, R"(proxy:"jc,omitempty")"),
                 HARLIX_FIELD(jmin, R"(proxy:"jmin,omitempty")"), HARLIX_FIELD(jmax, R"(proxy:"jmax,omitempty")"),
                 HARLIX_FIELD(s1, R"(proxy:"s1,omitempty")"), HARLIX_FIELD(s2, R"(proxy:"s2,omitempty")"),
                 HARLIX_FIELD(s3, R"(proxy:"s3,omitempty")"), HARLIX_FIELD(s4, R"(proxy:"s4,omitempty")"),
                 HARLIX_FIELD(h1, R"(proxy:"h1,omitempty")"), HARLIX_FIELD(h2, R"(proxy:"h2,omitempty")"),
                 HARLIX_FIELD(h3, R"(proxy:"h3,omitempty")"), HARLIX_FIELD(h4, R"(proxy:"h4,omitempty")"),
                 HARLIX_FIELD(i1, R"(proxy:"i1,omitempty")"), HARLIX_FIELD(i2, R"(proxy:"i2,omitempty")"),
                 HARLIX_FIELD(i3, R"(proxy:"i3,omitempty")"), HARLIX_FIELD(i4, R"(proxy:"i4,omitempty")"),
                 HARLIX_FIELD(i5, R"(proxy:"i5,omitempty")"), HARLIX_FIELD(j1, R"(proxy:"j1,omitempty")"),
                 HARLIX_FIELD(j2, R"(proxy:"j2,omitempty")"), HARLIX_FIELD(j3, R"(proxy:"j3,omitempty")"),
                 HARLIX_FIELD(itime, R"(proxy:"itime,omitempty")"))

struct WireGuardOption {
  BasicOption basic;
  WireGuardPeerOption peer;  // the single peer's keys, at the top level
  std::string name;
  std::string ip;
  std::string ipv6;
  std::string private_key;
  int workers = 0;
  int mtu = 0;
  bool udp = false;
  int persistent_keepalive = 0;
  std::optional<AmneziaWGOption> amnezia_wg_option;
  std::vector<WireGuardPeerOption> peers;
  bool remote_dns_resolve = false;
  std::vector<std::string> dns;
  int refresh_server_ip_interval = 0;

  // The interface prefixes of `ip` and `ipv6` (IPv4 first).
  Result<std::vector<netip::Prefix>> Prefixes() const;
};
HARLIX_STRUCTURE(WireGuardOption, HARLIX_EMBED(basic, "BasicOption"), HARLIX_EMBED(peer, "WireGuardPeerOption"),
                 HARLIX_FIELD(name, R"(proxy:"name")"), HARLIX_FIELD(ip, R"(proxy:"ip,omitempty")"),
                 HARLIX_FIELD(ipv6, R"(proxy:"ipv6,omitempty")"), HARLIX_FIELD(private_key, R"(proxy:"private-key")"),
                 HARLIX_FIELD(workers, R"(proxy:"workers,omitempty")"), HARLIX_FIELD(mtu, R"(proxy:"mtu,omitempty")"),
                 HARLIX_FIELD(udp, R"(proxy:"udp,omitempty")"),
                 HARLIX_FIELD(persistent_keepalive, R"(proxy:"persistent-keepalive,omitempty")"),
                 HARLIX_FIELD(amnezia_wg_option, R"(proxy:"amnezia-wg-option,omitempty")"),
                 HARLIX_FIELD(peers, R"(proxy:"peers,omitempty")"),
                 HARLIX_FIELD(remote_dns_resolve, R"(proxy:"remote-dns-resolve,omitempty")"),
                 HARLIX_FIELD(dns, R"(proxy:"dns,omitempty")"),
                 HARLIX_FIELD(refresh_server_ip_interval, R"(proxy:"refresh-server-ip-interval,omitempty")"))

class WireGuardBind;

class WireGuard final : public Base {
 public:
  WireGuard(BaseOption base, WireGuardOption option);
  ~WireGuard() override;

  // A TCP connection of the user-space stack through the tunnel.
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  // A UDP endpoint of the user-space stack through the tunnel.
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                            const constant::MetadataPtr& metadata) override;
  bool IsL3Protocol(const constant::MetadataPtr&) const override { return true; }
  // Gives a UDP destination its IP: through the adapter's own resolver when
  // it has one (even for a destination that has an IP), else the default.
  Task<Error> ResolveUDP(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  // Closes the device (and with it the binding) when there is one.
  Error Close() override;

  // The UAPI configuration text: the full form, or the update-only form of
  // an endpoint refresh (only peers whose address changed).
  Task<Result<std::string>> GenIpcConf(ContextPtr ctx, bool update_only);
  // The device's UAPI "get" text (tests).
  std::string IpcGet() const;

 private:
  friend Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption option);
  Task<Error> Init(ContextPtr ctx);
  Task<Error> Init0(ContextPtr ctx);
  Task<void> UpdateServerAddr(ContextPtr ctx);
  Task<Result<netip::AddrPort>> Resolve(ContextPtr ctx, const std::string& server, int port);
  // The destination's address: its IP, else its host resolved (through the
  // adapter's resolver when there is one, in the interface's families).
  Task<Result<netip::Addr>> Destination(ContextPtr ctx, const constant::Metadata& metadata);
  std::shared_ptr<component::resolver::Resolver> OwnResolver();

  WireGuardOption option_;  // keys already in hexadecimal
  std::vector<netip::Prefix> local_prefixes_;
  std::optional<std::pair<std::string, int>> connect_addr_;
  std::shared_ptr<WireGuardBind> bind_;
  std::shared_ptr<transport::wireguard::Device> device_;
  std::shared_ptr<component::netstack::Interface> tun_device_;
  // With remote-dns-resolve: nameservers reached through this adapter. It
  // holds the adapter, so Close lets go of it.
  std::shared_ptr<component::resolver::Resolver> resolver_;
  std::mutex resolver_mu_;

  std::atomic<bool> init_ok_{false};
  AsyncMutex init_mutex_;
  Error init_err_;
  std::map<std::string, netip::AddrPort> server_addr_map_;
  std::atomic<std::int64_t> server_addr_time_{0};  // steady-clock nanoseconds
  AsyncMutex server_addr_mutex_;
};

Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption option);

}  // namespace harlix::adapter::outbound
