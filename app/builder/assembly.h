// The pure part of building the engine configuration: the routing rules for
// the service's hosts, the choice of the group that carries API traffic, and
// the assembly that forces the user's overrides onto a profile's tree. Runs
// on a background worker: it reads only its arguments.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/models/json_read.h"
#include "app/models/rule.h"
#include "app/models/travine_config.h"

namespace norvane {

// A profile value of the wrong shape where the assembly needs another one.
class BuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kDefaultGlobalUa = "Norvane-Client";
// Where the DNS listener of the default settings binds without LAN access.
inline constexpr const char* kLoopbackDnsListen = "127.0.0.1:1053";

// The address the engine's DNS listener is given: the default one answers
// the LAN only when LAN access is on, and binds loopback otherwise.
inline std::string boundDnsListen(const TravineConfig& config) {
  if (!config.allowLan && config.dns.listen == Dns{}.listen) return kLoopbackDnsListen;
  return config.dns.listen;
}

struct AssemblyInputs {
  Json tree;
  TravineConfig config;  // with the effective TUN settings
  std::vector<Rule> addedRules;
  std::vector<std::string> apiRules;
  std::vector<std::string> campusRules;
  std::optional<Json> landingItem;
  bool overrideDns = false;
  bool appendSystemDns = false;
  std::string defaultUa = kDefaultGlobalUa;
  std::string profileId;
  std::string profilesPath;  // "<home>/profiles"
  // The external controller's secret, used unless the profile gives one.
  std::string controllerSecret;
};

// Throws BuildError. `injectLanding` chains the landing item behind the nodes.
using LandingInjector = std::function<Json(Json tree, const Json& item)>;
Json assembleConfig(AssemblyInputs inputs, const LandingInjector& injectLanding = {});

// "<profiles>/providers/<id>/<kind>/<md5 of url>".
std::string providerCachePath(const std::string& profilesPath, const std::string& profileId, const std::string& kind,
                              const std::string& url);

std::optional<std::string> extractHostFromUrl(const std::string& text);
// DOMAIN-SUFFIX rules for names, then IP-CIDR and IP-CIDR6 rules for literals.
std::vector<std::string> buildHostRoutingRules(const std::vector<std::string>& hosts, const std::string& target);
std::optional<std::string> resolveMatchRuleTarget(const Json& tree, const std::vector<std::string>& groupNames);
std::string resolveApiProxyTargetGroup(const Json& tree);

// "a, b;c" → ["a", "b", "c"]; a single part stays the text as given.
Json splitHostValue(const std::string& value);

}  // namespace norvane
