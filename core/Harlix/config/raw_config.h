// The configuration document as a record (`RawConfig`): every key with its
// default, filled from the YAML text by UnmarshalRawConfig and written back
// as JSON by RawConfigJSON (what getConfig reports).
//
// Lists and maps whose default is "none" are optionals: absent (null in the
// JSON form) unless the document gives them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/common/structure/value.h"
#include "Harlix/component/process/find_process_mode.h"
#include "Harlix/config/raw_dns.h"
#include "Harlix/config/raw_listener.h"
#include "Harlix/config/raw_sniffer.h"
#include "Harlix/config/raw_tun.h"
#include "Harlix/log/level.h"
#include "Harlix/tunnel/mode/mode.h"

namespace harlix::config {

struct RawCors {
  std::vector<std::string> AllowOrigins = {"*"};  // allow-origins
  bool AllowPrivateNetwork = true;                // allow-private-network
};

struct RawNTP {
  bool Enable = false;
  std::string Server = "time.apple.com";
  std::int64_t Port = 123;
  std::int64_t Interval = 30;  // minutes
  std::string DialerProxy;     // dialer-proxy
  bool WriteToSystem = false;  // write-to-system
};

struct RawTuicServer {
  bool Enable = false;
  std::string Listen;
  std::optional<std::vector<std::string>> Token;
  std::optional<std::map<std::string, std::string>> Users;
  std::string Certificate;
  std::string PrivateKey;                     // private-key
  std::string CongestionController;           // congestion-controller
  std::int64_t MaxIdleTime = 15000;           // max-idle-time, milliseconds
  std::int64_t AuthenticationTimeout = 1000;  // authentication-timeout, milliseconds
  std::vector<std::string> ALPN = {"h3"};
  std::int64_t MaxUdpRelayPacketSize = 1500;  // max-udp-relay-packet-size
  std::int64_t CWND = 0;
};

struct RawIPTables {
  bool Enable = false;
  std::string InboundInterface = "lo";  // inbound-interface
  std::vector<std::string> Bypass;
  bool DnsRedirect = true;  // dns-redirect
};

struct RawExperimental {
  std::optional<std::vector<std::string>> Fingerprints;
  bool QUICDisableGSO = false;  // quic-disable-gso
  bool QUICDisableECN = true;   // quic-disable-ecn
  bool IP4PEnable = false;      // dialer-ip4p-convert
};

struct RawProfile {
  bool StoreSelected = true;  // store-selected
  bool StoreFakeIP = false;   // store-fake-ip
};

struct RawGeoXUrl {
  std::string GeoIp = "https://github.com/norvane/geo-assets/releases/latest/download/geoip.dat";
  std::string Mmdb = "https://github.com/norvane/geo-assets/releases/latest/download/geoip.mmdb";
  std::string ASN = "https://github.com/norvane/geo-assets/releases/latest/download/asn.mmdb";
  std::string GeoSite = "https://github.com/norvane/geo-assets/releases/latest/download/geosite.dat";
};

struct RawTLS {
  std::string Certificate;
  std::string PrivateKey;                                   // private-key
  std::string ClientAuthType;                               // client-auth-type
  std::string ClientAuthCert;                               // client-auth-cert
  std::string EchKey;                                       // ech-key
  std::optional<std::vector<std::string>> CustomTrustCert;  // custom-certifactes
};

struct RawTravineForAndroid {
  bool AppendSystemDNS = false;   // append-system-dns
  std::string UiSubtitlePattern;  // ui-subtitle-pattern
};

struct RawConfig {
  std::int64_t Port = 0;
  std::int64_t SocksPort = 0;
  std::int64_t RedirPort = 0;
  std::int64_t TProxyPort = 0;
  std::int64_t MixedPort = 0;
  std::string ShadowSocksConfig;  // ss-config
  std::string VmessConfig;        // vmess-config
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  std::vector<std::string> Authentication;
  std::optional<std::vector<netip::Prefix>> SkipAuthPrefixes;
  std::vector<netip::Prefix> LanAllowedIPs;  // 0.0.0.0/0 and ::/0 (set by DefaultRawConfig)
  std::optional<std::vector<netip::Prefix>> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress = "*";
  tunnel::mode::TunnelMode Mode = tunnel::mode::TunnelMode::kRule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::kInfo;
  bool IPv6 = true;
  std::string ExternalController;
  std::string ExternalControllerPipe;
  std::string ExternalControllerUnix;
  std::string ExternalControllerTLS;
  RawCors ExternalControllerCors;
  std::string ExternalUI;
  std::string ExternalUIURL = "https://github.com/norvane/dashboard/archive/refs/heads/gh-pages.zip";
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  std::string Interface;  // interface-name
  std::int64_t RoutingMark = 0;
  std::optional<RawTunnels> Tunnels;  // as written
  bool GeoAutoUpdate = false;
  std::int64_t GeoUpdateInterval = 24;
  bool GeodataMode = false;
  std::string GeodataLoader = "memconservative";
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  component::process::FindProcessMode FindProcessMode = component::process::FindProcessMode::kStrict;
  std::string GlobalClientFingerprint;
  std::string GlobalUA;  // "harlix/" and the engine version (set by DefaultRawConfig)
  bool ETagSupport = true;
  std::int64_t KeepAliveIdle = 0;      // seconds
  std::int64_t KeepAliveInterval = 0;  // seconds
  bool DisableKeepAlive = false;

  std::optional<std::map<std::string, structure::Map>> ProxyProvider;       // proxy-providers
  std::optional<std::map<std::string, structure::Map>> RuleProvider;        // rule-providers
  std::vector<structure::Map> Proxy;                                        // proxies
  std::vector<structure::Map> ProxyGroup;                                   // proxy-groups
  std::vector<std::string> Rule;                                            // rules (JSON "rule")
  std::optional<std::map<std::string, std::vector<std::string>>> SubRules;  // sub-rules
  std::optional<RawListeners> Listeners;
  structure::Map Hosts;  // domain to a text or a list of texts, in document order
  RawDNS DNS;
  RawNTP NTP;
  RawTun Tun;
  RawTuicServer TuicServer;
  RawIPTables IPTables;
  RawExperimental Experimental;
  RawProfile Profile;
  RawGeoXUrl GeoXUrl;
  RawSniffer Sniffer;
  RawTLS TLS;
  RawTravineForAndroid TravineForAndroid;

  // The `tunnels` entries read from their text or mapping form (not a key).
  std::vector<Tunnel> ParsedTunnels;
};

// Every default; reads the engine version (for `global-ua`) and the geodata
// mode in force (for `geodata-mode`).
RawConfig DefaultRawConfig();

// The document decoded over DefaultRawConfig(): absent keys keep their
// defaults at every level, given lists replace the default whole. A
// malformed document, a value of the wrong kind, an enumeration text outside
// its table or a refused tunnel entry fail with the reader's or decoder's
// error; unknown keys are ignored.
Result<RawConfig> UnmarshalRawConfig(std::string_view document);

// The record as JSON text (keys as in the document, with the exceptions of
// the report: "rule", the experimental switches under their field names,
// AutoDetectInterface, the tunnel entries' Network/Address/Target/Proxy).
std::string RawConfigJSON(const RawConfig& raw);

}  // namespace harlix::config
