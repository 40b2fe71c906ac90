// The document's `dns` section as written, with its defaults (`RawDNS`, the
// `dns` field of the raw configuration record, and its `RawFallbackFilter`).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Harlix/common/structure/value.h"
#include "Harlix/constant/dns.h"

namespace harlix::config {

struct RawFallbackFilter {
  bool GeoIP = true;                 // geoip
  std::string GeoIPCode = "CN";      // geoip-code
  std::vector<std::string> IPCIDR;   // ipcidr
  std::vector<std::string> Domain;   // domain
  std::vector<std::string> GeoSite;  // geosite
};

struct RawDNS {
  bool Enable = false;              // enable
  bool PreferH3 = false;            // prefer-h3
  bool IPv6 = false;                // ipv6
  std::uint32_t IPv6Timeout = 100;  // ipv6-timeout, milliseconds
  bool UseHosts = true;             // use-hosts
  bool UseSystemHosts = true;       // use-system-hosts
  bool RespectRules = false;        // respect-rules
  std::vector<std::string> NameServer = {"https://dns.google/dns-query", "tls://1.1.1.1:853"};  // nameserver
  std::vector<std::string> Fallback;                                                            // fallback
  RawFallbackFilter FallbackFilter;                                                             // fallback-filter
  std::string Listen;                                                                           // listen
  constant::DNSMode EnhancedMode = constant::DNSMode::kMapping;                                 // enhanced-mode
  std::string FakeIPRange = "198.18.0.1/16";                                                    // fake-ip-range
  std::string FakeIPRange6;                                                                     // fake-ip-range6
  std::vector<std::string> FakeIPFilter = {"connectivitycheck.gstatic.com", "captive.apple.com",
                                           "www.msftconnecttest.com"};       // fake-ip-filter
  constant::FilterMode FakeIPFilterMode = constant::FilterMode::kBlackList;  // fake-ip-filter-mode
  std::vector<std::string> DefaultNameserver = {"1.1.1.1", "8.8.8.8", "9.9.9.9",
                                                "208.67.222.222"};  // default-nameserver
  std::string CacheAlgorithm;                                       // cache-algorithm
  std::int64_t CacheMaxSize = 0;                                    // cache-max-size
  // nameserver-policy: keys in document order, each value a text or a list
  // of texts (checked when the section is parsed).
  structure::Map NameServerPolicy;
  std::vector<std::string> ProxyServerNameserver;  // proxy-server-nameserver
  std::vector<std::string> DirectNameServer;       // direct-nameserver
  bool DirectNameServerFollowPolicy = false;       // direct-nameserver-follow-policy
};

}  // namespace harlix::config
