// What every outbound adapter shares: the Base record with its default
// operations, the dial settings of a proxy entry (BasicOption) and their
// conversion into dialer options.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Harlix/common/structure/structure.h"
#include "Harlix/component/dialer/options.h"
#include "Harlix/constant/adapters.h"
#include "Harlix/constant/dns.h"

namespace harlix::adapter::outbound {

// "no support": the adapter has no such dial operation.
const Error& ErrNoSupport();

// The dial settings every proxy entry may carry.
struct BasicOption {
  bool tfo = false;
  bool mptcp = false;
  std::string interface_name;  // "interface-name"
  int routing_mark = 0;        // "routing-mark"
  std::string ip_version;      // "ip-version"
  std::string dialer_proxy;    // "dialer-proxy"
};
// The keys of a proxy entry (embed it with HARLIX_EMBED(basic, "BasicOption")).
HARLIX_STRUCTURE(BasicOption, HARLIX_FIELD(tfo, R"(proxy:"tfo,omitempty")"),
                 HARLIX_FIELD(mptcp, R"(proxy:"mptcp,omitempty")"),
                 HARLIX_FIELD(interface_name, R"(proxy:"interface-name,omitempty")"),
                 HARLIX_FIELD(routing_mark, R"(proxy:"routing-mark,omitempty")"),
                 HARLIX_FIELD(ip_version, R"(proxy:"ip-version,omitempty")"),
                 HARLIX_FIELD(dialer_proxy, R"(proxy:"dialer-proxy,omitempty")"))

struct BaseOption {
  std::string name;
  std::string addr;
  constant::AdapterType type;
  bool udp = false;
  bool xudp = false;
  std::string interface_name;
  int routing_mark = 0;
  bool tfo = false;
  bool mptcp = false;
  constant::DNSPrefer prefer;
};

// The Base of an adapter from the entry's name, server and port (a server
// containing ':' is bracketed), kind, udp flag and BasicOption.
BaseOption BaseOptionFrom(const std::string& name, const std::string& server, int port, constant::AdapterType type,
                          bool udp, const BasicOption& basic);

// The local adapter contract: the shared one plus the dial options and the
// UDP destination resolution every outbound offers.
class ProxyAdapter : public constant::ProxyAdapter {
 public:
  virtual std::vector<component::dialer::Option> DialOptions() const = 0;
  // Gives the record a destination IP when it has none.
  virtual Task<Error> ResolveUDP(ContextPtr ctx, const constant::MetadataPtr& metadata) = 0;
};

// The defaults an adapter keeps unless it overrides them.
class Base : public ProxyAdapter, public std::enable_shared_from_this<Base> {
 public:
  explicit Base(BaseOption opt);

  std::string Addr() const override { return opt_.addr; }
  Error Close() override { return Error(); }
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                        const constant::MetadataPtr& metadata) override;
  bool IsL3Protocol(const constant::MetadataPtr& metadata) const override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                            const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                               const constant::MetadataPtr& metadata) override;
  // {"type": <kind>, "id": <Id>}.
  Result<std::string> MarshalJSON() const override;
  const std::string& Name() const override { return opt_.name; }
  constant::ProxyInfo ProxyInfo() const override;
  Task<Result<net::NetConnPtr>> StreamConnContext(ContextPtr ctx, net::NetConnPtr c,
                                                  const constant::MetadataPtr& metadata) override;
  bool SupportUDP() const override { return opt_.udp; }
  bool SupportUOT() const override { return false; }
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::kInvalid; }
  constant::AdapterType Type() const override { return opt_.type; }
  constant::ProxyPtr Unwrap(const constant::MetadataPtr& metadata, bool touch) override;

  // Interface, mark, family, TFO, MPTCP, each only when set.
  std::vector<component::dialer::Option> DialOptions() const override;
  // Resolves the host through the default resolver when the record has no
  // destination IP; "can't resolve ip: %w" on failure.
  Task<Error> ResolveUDP(ContextPtr ctx, const constant::MetadataPtr& metadata) override;

  // A time-ordered (version 6) UUID made on the first call and kept.
  std::string Id() const;
  const BaseOption& Options() const { return opt_; }

 private:
  BaseOption opt_;
  mutable std::once_flag id_once_;
  mutable std::string id_;
};

// A version-6 (time-ordered) UUID text.
std::string NewUUIDV6();

}  // namespace harlix::adapter::outbound
