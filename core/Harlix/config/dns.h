// The `dns` section turned into the parsed DNS settings: upstream lists in
// the DNS package's `NameServer` form, per-domain policies, the default
// nameservers, the fake-IP ranges with their pools and filter, and the
// fallback filters. The control plane builds resolvers and the host mapper
// from it (ResolverConfig gives what NewResolver takes).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/component/fakeip/pool.h"
#include "Harlix/component/fakeip/skipper.h"
#include "Harlix/config/raw_dns.h"
#include "Harlix/config/sniffer.h"
#include "Harlix/dns/resolver.h"

namespace harlix::config {

struct DNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  std::uint32_t IPv6Timeout = 0;  // milliseconds
  bool UseHosts = false;
  bool UseSystemHosts = false;
  std::vector<dns::NameServer> NameServer;
  std::vector<dns::NameServer> Fallback;
  IpMatchers FallbackIPFilter;
  DomainMatchers FallbackDomainFilter;
  std::string Listen;
  constant::DNSMode EnhancedMode;
  std::vector<dns::NameServer> DefaultNameserver;
  std::string CacheAlgorithm;
  int CacheMaxSize = 0;
  netip::Prefix FakeIPRange;              // invalid when not configured
  component::fakeip::PoolPtr FakeIPPool;  // made in fake-ip mode only
  netip::Prefix FakeIPRange6;
  component::fakeip::PoolPtr FakeIPPool6;
  std::shared_ptr<const component::fakeip::Skipper> FakeIPSkipper;
  std::vector<dns::Policy> NameServerPolicy;
  std::vector<dns::NameServer> ProxyServerNameserver;
  std::vector<dns::NameServer> DirectNameServer;
  bool DirectFollowPolicy = false;

  // The resolver settings of these DNS settings.
  dns::Config ResolverConfig() const;
};

// Builds the DNS settings; `store_fake_ip` (the `profile` section's
// store-fake-ip) keeps the fake-IP pools in the cache file. Fails on the
// first bad entry, whether or not the section is enabled.
Result<DNS> parseDNS(const RawDNS& raw, const RuleProviders& rule_providers, bool store_fake_ip);

// One server text in URL form: "system" → "system://", an IP address →
// "udp://" with it (IPv6 in brackets), a text with "://" unchanged, anything
// else "udp://" + text.
std::string parsePureDNSServer(std::string_view server);

// "host:port", adding `port` when `host` has none; IPv6 hosts in brackets.
Result<std::string> hostWithDefaultPort(std::string_view host, std::string_view port);

// Upstream server texts to `NameServer`s, in order, equal ones kept once.
// With `respect_rules`, a server that names no proxy goes through the rules
// ("RULES").
Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers, bool respect_rules,
                                                     bool prefer_h3);

// The policy entries of `nameserver-policy`, keys in document order.
Result<std::vector<dns::Policy>> parseNameServerPolicy(const structure::Map& policies,
                                                       const RuleProviders& rule_providers, bool respect_rules,
                                                       bool prefer_h3);

}  // namespace harlix::config
