/*
 * Rebuilds the proxy list beside the tree, then adds target entries and redirects rules. The proxy
 * pass records which nodes it wraps, and the group names are read from the tree's own list;
 * together the two decide which target entries are appended and which rule targets are rewritten.
 * The groups themselves are not edited, so a group that lists a node by name reaches the landing
 * entry which took over that name.
 */
#include "app/builder/landing_injection.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "app/models/landing_proxy.h"
#include "app/models/rule.h"

namespace norvane {

namespace {

using landing::lowered;
using landing::textOf;
using landing::trimmed;

// Node types the landing proxy is chained behind; others (the engine's
// built-in outbounds among them) are left alone.
constexpr std::array<std::string_view, 15> kWrappedTypes = {"ss",       "ssr",       "vmess", "vless",  "trojan",
                                                            "hysteria", "hysteria2", "tuic",  "socks5", "http",
                                                            "snell",    "ssh",       "mieru", "anytls", "wireguard"};

std::string fieldText(const Json& map, const char* key) {
  const auto found = map.find(key);
  return found == map.end() ? std::string() : textOf(*found);
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::vector<std::string> extractLandingProxyGroupNames(const Json& tree) {
  std::vector<std::string> names;
  const auto groups = tree.find("proxy-groups");
  if (groups == tree.end() || !groups->is_array()) return names;
  for (const Json& group : *groups) {
    if (!group.is_object()) continue;
    const std::string name = trimmed(fieldText(group, "name"));
    // The trimmed name is what gets stored, so it can be compared directly with the trimmed rule
    // targets later.
    if (name.empty() || landing::isBuiltinTarget(name) || contains(names, name)) continue;
    names.push_back(name);
  }
  return names;
}

Json injectLandingProxyConfig(Json tree, const Json& itemJson) {
  const LandingProxyItem item = LandingProxyItem::fromJson(itemJson);
  if (item.host.empty() || item.port <= 0 || !tree.is_object()) return tree;

  std::vector<std::pair<std::string, std::string>> wrapped;  // node name, base name
  Json proxies = Json::array();
  if (const auto list = tree.find("proxies"); list != tree.end() && list->is_array()) {
    for (const Json& element : *list) {
      if (!element.is_object()) continue;
      const std::string name = trimmed(fieldText(element, "name"));
      const std::string type = lowered(trimmed(fieldText(element, "type")));
      // The type was trimmed and lowered first, so " VMess " matches "vmess". Names already
      // reserved for landing entries are kept as ordinary elements.
      const bool wraps = !name.empty() && !landing::isWrappedProxyName(name) && !landing::isTargetProxyName(name) &&
                         std::find(kWrappedTypes.begin(), kWrappedTypes.end(), type) != kWrappedTypes.end();
      if (!wraps) {
        proxies.push_back(element);
        continue;
      }
      const std::string base = std::string(landing::kBasePrefix) + name;
      wrapped.emplace_back(name, base);
      Json copy = element;
      // Only the name changes, so the base copy still connects as the node did. The landing entry
      // takes the trimmed name: " A " becomes "A".
      copy["name"] = base;
      proxies.push_back(std::move(copy));
      proxies.push_back(item.toProxyMap(name, base));
    }
  }

  const std::vector<std::string> groups = extractLandingProxyGroupNames(tree);
  // A group's target dials through the group itself, while a node's target dials through its base
  // copy.
  for (const std::string& group : groups) proxies.push_back(item.toProxyMap(landing::targetProxyName(group), group));
  for (const auto& [name, base] : wrapped) proxies.push_back(item.toProxyMap(landing::targetProxyName(name), base));

  if (const auto rules = tree.find("rules"); rules != tree.end() && rules->is_array()) {
    const auto isWrapped = [&](const std::string& name) {
      return std::any_of(wrapped.begin(), wrapped.end(), [&](const auto& entry) { return entry.first == name; });
    };
    Json rewritten = Json::array();
    for (const Json& element : *rules) {
      const std::string text = textOf(element);
      // Starting from the failed state lets a blank rule skip the parser and be kept as it stands.
      std::expected<ParsedRule, std::string> parsed = std::unexpected(std::string());
      if (!trimmed(text).empty()) parsed = ParsedRule::parseString(text);
      if (parsed && parsed->ruleTarget) {
        const std::string target = trimmed(*parsed->ruleTarget);
        // A name that is both a group and a wrapped node already leads to the landing proxy, so
        // its rules stay unchanged.
        if (contains(groups, target) && !isWrapped(target)) {
          parsed->ruleTarget = landing::targetProxyName(target);
          rewritten.push_back(parsed->value());
          continue;
        }
      }
      rewritten.push_back(element);
    }
    *rules = std::move(rewritten);
  }
  // A tree without a "proxies" array gets one here, even when no node was wrapped.
  tree["proxies"] = std::move(proxies);
  return tree;
}

}  // namespace norvane
