// The services that lower packages need from higher ones: the engine's
// connection statistics, its tunnel and the tunnel's state, the live proxy
// table by name and the statistics wrap of inner connections (for the dialer
// through a named proxy), the way the engine's own HTTP requests enter the
// tunnel, the closing of live connections through given proxies (after a
// provider refresh), the download of a missing geo file, the observers the
// app hears delay tests and provider loads through, the system resolver
// behind every lookup, and what the rule parser builds geo and RULE-SET rules
// with (the geo data, the rule-set maker and the tunnel's provider view).
// One immutable record,
// filled in once by the engine object at start (hub/engine) and read where a
// service is needed; a test puts a record of its own in force. An empty
// member is an absent service: a name finds nothing, nothing is tracked,
// requests dial directly, nothing is closed, geo downloads fail, nobody hears.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/constant/adapters.h"
#include "Harlix/constant/metadata.h"
#include "Harlix/constant/rule.h"

namespace harlix::component::resolver {
class Resolver;
}
namespace harlix::rules::common {
class GeoData;
struct AddressOptions;
}  // namespace harlix::rules::common
namespace harlix::constant::provider {
class Tunnel;
}
namespace harlix::tunnel {
class State;
}
namespace harlix::tunnel::statistic {
class Manager;
}

namespace harlix::constant {

class Tunnel;

struct EngineServices {
  // The engine's connection statistics: every tracked connection joins it,
  // and the control plane lists, counts and closes connections through it.
  // Null: nothing is listed or counted.
  std::shared_ptr<tunnel::statistic::Manager> statistics;
  // The engine's tunnel, which the control plane hands its listeners; it
  // tracks its connections with `statistics`. Null: the listeners have none.
  std::shared_ptr<Tunnel> tunnel;
  // The engine's tunnel state (the live sets and the admission status),
  // which the control plane applies configurations to and reads, and the
  // DNS dialer routes by. Null: no sets (nothing routes, nothing to read).
  std::shared_ptr<tunnel::State> tunnel_state;
  // The live proxy or group of a name; null when there is none.
  std::function<ProxyPtr(const std::string& name)> lookup_proxy;
  // A connection dialed inside the engine, wrapped for the statistics.
  std::function<ConnPtr(ConnPtr conn, const MetadataPtr& metadata)> track_inner_conn;
  std::function<PacketConnPtr(PacketConnPtr conn, const MetadataPtr& metadata)> track_inner_packet_conn;
  // A stream into the tunnel to `address` ("host:port") through `proxy`
  // (empty: the rules decide); an error when there is no tunnel to hand it
  // to, and the request then dials directly.
  std::function<Result<net::NetConnPtr>(std::string_view address, std::string_view proxy)> hand_off;
  // Closes every live connection whose chain holds one of `names`.
  std::function<void(const std::set<std::string>& names)> close_connections;
  // Writes the body fetched from `url` to `path` (a fresh file, mode 0644).
  std::function<Error(const std::string& url, const std::string& path)> download_geo_file;
  // Hears the end of every delay test: the URL, the proxy's name and the
  // delay (0 when no response came).
  std::function<void(const std::string& url, const std::string& name, std::uint16_t delay)> url_tested;
  // A resolver of its own for an outbound: `servers` are nameserver texts as
  // a `dns` list takes them, every query goes through `via`, and IPv6
  // questions are answered only with `ipv6`. The parser's error otherwise.
  std::function<Result<std::shared_ptr<component::resolver::Resolver>>(const std::vector<std::string>& servers,
                                                                       ProxyAdapterPtr via, bool ipv6)>
      new_proxied_resolver;
  // Hears a provider's initial load: a nil error when it succeeded.
  std::function<void(const std::string& name, const Error& err)> provider_loaded;
  // The fallback of every name lookup; when absent, the resolver package's
  // interim one (the host's getaddrinfo).
  std::shared_ptr<component::resolver::Resolver> system_resolver;
  // The source of the geo rule kinds' databases; when absent, the engine's
  // geo files.
  std::shared_ptr<rules::common::GeoData> geo_data;
  // Makes a RULE-SET rule: (provider name, target, address flags) → rule;
  // when absent, RULE-SET lines fail.
  std::function<Result<RulePtr>(std::string_view name, std::string_view adapter, rules::common::AddressOptions options)>
      make_rule_set;
  // The tunnel's view of the rule providers, which RULE-SET rules look
  // providers up in and provider updates report to; null: none.
  provider::Tunnel* provider_tunnel = nullptr;
};
using EngineServicesPtr = std::shared_ptr<const EngineServices>;

// The record in force (all members empty before the engine object exists).
EngineServicesPtr Services();
// Puts `services` in force: the engine object does it once at start.
void PublishServices(EngineServices services);

// For tests: a copy of the record in force with `change` applied is in force
// until the object goes, then the record before it again.
class ServicesOverride {
 public:
  explicit ServicesOverride(const std::function<void(EngineServices&)>& change);
  ~ServicesOverride();
  ServicesOverride(const ServicesOverride&) = delete;
  ServicesOverride& operator=(const ServicesOverride&) = delete;

 private:
  EngineServicesPtr previous_;
};

// The engine's connection statistics; null before the engine exists.
std::shared_ptr<tunnel::statistic::Manager> Statistics();
// The engine's tunnel state; null before the engine exists.
std::shared_ptr<tunnel::State> TunnelState();
// The live proxy or group of `name`; null when there is none.
ProxyPtr LookupProxy(const std::string& name);
// `conn` wrapped for the connection statistics, or unchanged.
ConnPtr TrackInner(ConnPtr conn, const MetadataPtr& metadata);
PacketConnPtr TrackInner(PacketConnPtr conn, const MetadataPtr& metadata);

}  // namespace harlix::constant
