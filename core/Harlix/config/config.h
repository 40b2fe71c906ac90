// The parsed configuration (`Config`) and the parse pipeline that builds it
// from a document: general settings, controller, proxies and groups,
// listeners, rule providers, sub-rules, rules, hosts, DNS, TUN, TUIC server,
// users, tunnels and sniffer, in that order. The control plane applies a
// Config whole (or drops it after a validation).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/component/auth/auth.h"
#include "Harlix/config/dns.h"
#include "Harlix/config/general.h"
#include "Harlix/config/listeners.h"
#include "Harlix/config/proxies.h"
#include "Harlix/config/raw_config.h"
#include "Harlix/config/rules.h"
#include "Harlix/config/sniffer.h"

namespace harlix::config {

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

struct Controller {
  std::string ExternalController;
  std::string ExternalControllerTLS;
  std::string ExternalControllerUnix;
  std::string ExternalControllerPipe;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  config::Cors Cors;
};

struct Experimental {
  bool QUICDisableGSO = false;
  bool QUICDisableECN = false;
  bool IP4PEnable = false;
};

struct IPTables {
  bool Enable = false;
  std::string InboundInterface;
  std::vector<std::string> Bypass;
  bool DnsRedirect = false;
};

struct NTP {
  bool Enable = false;
  std::string Server;
  std::int64_t Port = 0;
  std::int64_t Interval = 0;
  std::string DialerProxy;
  bool WriteToSystem = false;
};

struct Profile {
  bool StoreSelected = false;
  bool StoreFakeIP = false;
};

struct TLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> CustomTrustCert;
};

struct Config {
  config::General General;
  config::Controller Controller;
  config::Experimental Experimental;
  config::IPTables IPTables;
  config::NTP NTP;
  config::DNS DNS;
  HostTable Hosts;
  config::Profile Profile;
  RuleList Rules;
  std::map<std::string, RuleList> SubRules;
  std::vector<component::auth::AuthUser> Users;
  config::Proxies Proxies;
  config::Listeners Listeners;
  config::Providers Providers;
  config::RuleProviders RuleProviders;
  std::vector<Tunnel> Tunnels;
  SnifferSettings Sniffer;
  config::TLS TLS;
};

// Fetches a missing geo file from `url` into `path` with the engine's own
// HTTP requests (through the tunnel when it runs, directly otherwise): the
// geo download service the engine object puts in force at start.
Error DownloadGeoFile(const std::string& url, const std::string& path);

// UnmarshalRawConfig, then ParseRawConfig; a decoding error is returned as
// it is.
Result<Config> Parse(std::string_view document);

// The raw record to a Config, stopping at the first failing section. The
// general settings of the document are in force while the sections are
// built and those in force before are back when it returns, whatever the
// outcome; on failure everything built so far is released. May change
// `raw` (the IPv6 step clears the IPv6 fake-IP range and TUN address).
Result<Config> ParseRawConfig(RawConfig& raw);

// Internal steps, exposed for their tests.
Result<Controller> parseController(const RawConfig& raw);
std::vector<component::auth::AuthUser> parseAuthentication(const std::vector<std::string>& entries);
// Whether the system can use IPv6: SKIP_SYSTEM_IPV6_CHECK set true, a
// failed interface listing, or a global unicast IPv6 address.
bool verifyIP6();

}  // namespace harlix::config
