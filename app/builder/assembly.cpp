#include "app/builder/assembly.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QUrl>
#include <algorithm>
#include <regex>
#include <set>

namespace norvane {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// The text form of a scalar as the configuration shows it.
std::string textForm(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The map under `key`, put in empty when missing; anything else is a type error.
Json& mapAt(Json& tree, const char* key) {
  auto it = tree.find(key);
  if (it == tree.end()) return tree[key] = Json::object();
  if (!it->is_object()) throw BuildError(std::string("\"") + key + "\" is not a map: " + it->dump());
  return *it;
}

// Keeps insertion order and drops repeats.
struct OrderedSet {
  std::vector<std::string> items;
  std::set<std::string> seen;
  void add(const std::string& item) {
    if (seen.insert(item).second) items.push_back(item);
  }
};

void setProviderPaths(Json& tree, const char* key, const char* kind, const AssemblyInputs& in) {
  auto it = tree.find(key);
  if (it == tree.end() || !it->is_object()) return;
  for (auto& [name, provider] : it->items()) {
    if (!provider.is_object()) continue;
    auto type = provider.find("type");
    auto url = provider.find("url");
    if (type == provider.end() || *type != "http" || url == provider.end() || url->is_null()) continue;
    if (!url->is_string()) throw BuildError("provider \"" + name + "\" has a url that is not a text");
    provider["path"] = providerCachePath(in.profilesPath, in.profileId, kind, url->get<std::string>());
  }
}

Json replacingDns(const AssemblyInputs& in, bool appendSystem) {
  Json dns = in.config.dns.toJson();
  dns["listen"] = boundDnsListen(in.config);
  if (appendSystem) dns["nameserver"].push_back("system://");
  Json policy = Json::object();
  for (const auto& [domain, value] : in.config.dns.nameserverPolicy) policy[domain] = splitHostValue(value);
  dns["nameserver-policy"] = std::move(policy);
  return dns;
}

std::vector<std::string> rewriteAddedRules(const std::vector<Rule>& added, const std::vector<std::string>& rules) {
  std::vector<std::string> out;
  out.reserve(added.size());
  std::vector<std::optional<ParsedRule>> parsed;
  bool anyMatch = false;
  for (const Rule& rule : added) {
    auto p = ParsedRule::parseString(rule.value);
    parsed.push_back(p ? std::optional<ParsedRule>(*p) : std::nullopt);
    if (p && p->ruleTarget && lower(*p->ruleTarget) == "match") anyMatch = true;
  }
  std::optional<std::string> finalTarget;
  if (anyMatch) {
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
      auto p = ParsedRule::parseString(*it);
      if (p && p->ruleAction == RuleAction::MATCH && p->ruleTarget && !p->ruleTarget->empty()) {
        finalTarget = p->ruleTarget;
        break;
      }
    }
  }
  for (std::size_t i = 0; i < added.size(); ++i) {
    auto& p = parsed[i];
    if (finalTarget && p && p->ruleTarget && lower(*p->ruleTarget) == "match") {
      p->ruleTarget = finalTarget;
      out.push_back(p->value());
    } else {
      out.push_back(added[i].value);
    }
  }
  return out;
}

}  // namespace

std::string providerCachePath(const std::string& profilesPath, const std::string& profileId, const std::string& kind,
                              const std::string& url) {
  const auto digest = QCryptographicHash::hash(QByteArray::fromStdString(url), QCryptographicHash::Md5).toHex();
  return profilesPath + "/providers/" + profileId + "/" + kind + "/" + digest.toStdString();
}

Json splitHostValue(const std::string& value) {
  static const std::regex separators("[, ;]+");
  std::vector<std::string> parts;
  for (std::sregex_token_iterator it(value.begin(), value.end(), separators, -1), end; it != end; ++it) {
    if (it->length() > 0) parts.push_back(*it);
  }
  if (parts.size() >= 2) return Json(parts);
  return Json(value);
}

std::optional<std::string> extractHostFromUrl(const std::string& text) {
  std::string url = trim(text);
  if (url.empty()) return std::nullopt;
  if (url.find("://") == std::string::npos) url = "https://" + url;
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  if (!parsed.isValid()) return std::nullopt;
  const auto host = trim(lower(parsed.host().toStdString()));
  if (host.empty()) return std::nullopt;
  return host;
}

std::vector<std::string> buildHostRoutingRules(const std::vector<std::string>& hosts, const std::string& target) {
  OrderedSet v4, v6, names;
  for (const auto& entry : hosts) {
    const auto host = extractHostFromUrl(entry);
    if (!host) continue;
    QHostAddress address;
    if (address.setAddress(QString::fromStdString(*host))) {
      (address.protocol() == QAbstractSocket::IPv4Protocol ? v4 : v6).add(*host);
    } else {
      names.add(*host);
    }
  }
  std::vector<std::string> rules;
  for (const auto& name : names.items) rules.push_back("DOMAIN-SUFFIX," + name + "," + target);
  for (const auto& ip : v4.items) rules.push_back("IP-CIDR," + ip + "/32," + target + ",no-resolve");
  for (const auto& ip : v6.items) rules.push_back("IP-CIDR6," + ip + "/128," + target + ",no-resolve");
  return rules;
}

std::optional<std::string> resolveMatchRuleTarget(const Json& tree, const std::vector<std::string>& groupNames) {
  auto rules = tree.find("rules");
  if (rules == tree.end() || !rules->is_array()) return std::nullopt;
  std::map<std::string, std::string> byLower;
  for (const auto& name : groupNames) byLower[lower(name)] = name;
  for (auto it = rules->rbegin(); it != rules->rend(); ++it) {
    const auto line = trim(textForm(*it));
    if (line.empty()) continue;
    auto parsed = ParsedRule::parseString(line);
    if (!parsed || parsed->ruleAction != RuleAction::MATCH) continue;
    const auto target = trim(parsed->ruleTarget.value_or(""));
    const auto key = lower(target);
    if (target.empty() || key == "direct" || key == "reject" || key == "reject-drop") continue;
    if (auto found = byLower.find(key); found != byLower.end()) return found->second;
  }
  return std::nullopt;
}

std::string resolveApiProxyTargetGroup(const Json& tree) {
  auto groups = tree.find("proxy-groups");
  if (groups == tree.end() || !groups->is_array()) return "Proxy";
  std::vector<std::string> names;
  for (const auto& group : *groups) {
    if (!group.is_object() || !group.contains("name")) continue;
    auto name = trim(textForm(group["name"]));
    if (!name.empty()) names.push_back(std::move(name));
  }
  if (names.empty()) return "Proxy";
  if (auto target = resolveMatchRuleTarget(tree, names)) return *target;
  for (const char* preferred : {"proxy", "global"}) {
    for (const auto& name : names) {
      if (lower(name) == preferred) return name;
    }
  }
  return names.front();
}

Json assembleConfig(AssemblyInputs in, const LandingInjector& injectLanding) {
  Json& tree = in.tree;
  if (!tree.is_object()) throw BuildError("the profile's configuration is not a map");
  const TravineConfig& c = in.config;

  tree["external-controller"] = std::string(storedWord(c.externalController));
  // Written whether the controller is open or not: the quick update opens it
  // with the secret of the configuration in effect.
  const auto secret = tree.find("secret");
  const bool profileSecret = secret != tree.end() && secret->is_string() && !trim(secret->get<std::string>()).empty();
  if (!profileSecret && !in.controllerSecret.empty()) tree["secret"] = in.controllerSecret;
  tree["external-ui"] = "";
  tree["interface-name"] = "";
  tree["external-ui-url"] = "";
  // The engine empties the UI folder before each install: a profile or a
  // provider must not choose it.
  tree["external-ui-name"] = "";
  tree["tcp-concurrent"] = c.tcpConcurrent;
  tree["unified-delay"] = c.unifiedDelay;
  tree["ipv6"] = c.ipv6;
  tree["log-level"] = std::string(enumName(c.logLevel));
  tree["keep-alive-interval"] = c.keepAliveInterval;
  tree["mixed-port"] = c.mixedPort;
  tree["port"] = c.port;
  tree["socks-port"] = c.socksPort;
  tree["redir-port"] = c.redirPort;
  tree["tproxy-port"] = c.tproxyPort;
  tree["find-process-mode"] = std::string(enumName(c.findProcessMode));
  tree["allow-lan"] = c.allowLan;
  tree["mode"] = std::string(enumName(c.mode));

  Json& tun = mapAt(tree, "tun");
  tun["enable"] = c.tun.enable;
  tun["device"] = c.tun.device;
  tun["dns-hijack"] = c.tun.dnsHijack;
  tun["stack"] = std::string(enumName(c.tun.stack));
  tun["route-address"] = c.tun.routeAddress;
  tun["auto-route"] = c.tun.autoRoute;

  tree["geodata-loader"] = std::string(enumName(c.geodataLoader));

  if (auto sniffer = tree.find("sniffer"); sniffer != tree.end() && sniffer->is_object()) {
    if (auto sniff = sniffer->find("sniff"); sniff != sniffer->end() && sniff->is_object()) {
      for (auto& [protocol, entry] : sniff->items()) {
        if (!entry.is_object()) continue;
        auto ports = entry.find("ports");
        if (ports == entry.end() || !ports->is_array()) continue;
        for (auto& port : *ports) port = textForm(port);
      }
    }
  }

  mapAt(tree, "profile");
  setProviderPaths(tree, "proxy-providers", "proxies", in);
  setProviderPaths(tree, "rule-providers", "rules", in);
  mapAt(tree, "profile")["store-selected"] = false;
  tree["geox-url"] = c.geoXUrl.toJson();
  tree["global-ua"] = c.globalUa ? *c.globalUa : in.defaultUa;

  Json& hosts = mapAt(tree, "hosts");
  for (const auto& [name, value] : c.hosts) hosts[name] = splitHostValue(value);

  Json& dns = mapAt(tree, "dns");
  const bool profileDnsEnabled = dns.contains("enable") && dns["enable"].is_boolean() && dns["enable"].get<bool>();
  if (!profileDnsEnabled) {
    tree["dns"] = replacingDns(in, true);
  } else if (in.overrideDns) {
    tree["dns"] = replacingDns(in, false);
  }
  if (in.appendSystemDns) {
    Json& finalDns = tree["dns"];
    auto nameserver = finalDns.find("nameserver");
    if (nameserver == finalDns.end() || nameserver->is_null()) {
      finalDns["nameserver"] = Json::array();
      nameserver = finalDns.find("nameserver");
    }
    if (!nameserver->is_array()) throw BuildError("\"dns\".\"nameserver\" is not a list");
    if (std::find(nameserver->begin(), nameserver->end(), Json("system://")) == nameserver->end()) {
      nameserver->push_back("system://");
    }
  }

  std::vector<std::string> rules;
  if (auto found = tree.find("rules"); found != tree.end()) {
    if (found->is_array()) {
      rules.reserve(found->size());
      for (const auto& rule : *found) rules.push_back(textForm(rule));
    } else if (!found->is_null()) {
      throw BuildError("\"rules\" is not a list");
    }
    tree.erase("rules");
  }
  std::vector<std::string> ordered;
  ordered.reserve(in.apiRules.size() + in.addedRules.size() + in.campusRules.size() + rules.size());
  ordered.insert(ordered.end(), in.apiRules.begin(), in.apiRules.end());
  if (!in.addedRules.empty()) {
    const auto added = rewriteAddedRules(in.addedRules, rules);
    ordered.insert(ordered.end(), added.begin(), added.end());
  }
  ordered.insert(ordered.end(), in.campusRules.begin(), in.campusRules.end());
  ordered.insert(ordered.end(), std::make_move_iterator(rules.begin()), std::make_move_iterator(rules.end()));
  tree["rules"] = std::move(ordered);

  if (in.landingItem && injectLanding) tree = injectLanding(std::move(tree), *in.landingItem);
  return std::move(tree);
}

}  // namespace norvane
