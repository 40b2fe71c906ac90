/*
 * Builds the proxy and provider maps from the raw configuration. Built-ins and proxy entries come
 * first, then the providers, then the groups, because a group is parsed against the maps filled so
 * far. proxyGroupsDagSort puts the groups in an order that makes this work, or names the groups
 * that form a loop. The "default" provider and GLOBAL come last, since they cover what was built
 * before.
 */
#include "Harlix/config/proxies.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <set>

#include "Harlix/adapter/adapter/adapter.h"
#include "Harlix/adapter/outbound/builtin.h"
#include "Harlix/adapter/outboundgroup/groups.h"
#include "Harlix/adapter/outboundgroup/option.h"
#include "Harlix/adapter/outboundgroup/parser.h"
#include "Harlix/adapter/parser.h"
#include "Harlix/adapter/provider/healthcheck.h"
#include "Harlix/adapter/provider/parser.h"
#include "Harlix/adapter/provider/provider.h"
#include "Harlix/adapter/provider/set_provider.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/structure/structure.h"
#include "Harlix/config/raw_config.h"

namespace harlix::config {

namespace {

const structure::Decoder& GroupDecoder() {
  static const structure::Decoder decoder = structure::NewDecoder({.TagKey = "group", .WeakTypes = true});
  return decoder;
}

// ---- group ordering ----

struct GraphNode {
  // Counts how often groups not yet placed list this name.
  int indegree = 0;
  int topo = -1;
  // Points into the sort's private copy of the entries; stays null for a name that is listed but
  // is no group.
  const structure::Map* data = nullptr;
  int outdegree = 0;
  std::optional<adapter::outboundgroup::GroupCommonOption> option;
  // Groups that list this one, filled only when a loop is being traced.
  std::vector<std::string> from;
};

}  // namespace

// Repeatedly takes a name that no remaining group lists and puts it in the last free slot, so
// listed groups end up in front. With A listing B, B listing C, and D listing nothing, the result
// is C, B, D, A. On a loop error some slots are already overwritten, so the caller should drop the
// vector.
Error proxyGroupsDagSort(std::vector<structure::Map>& groups) {
  std::map<std::string, GraphNode> graph;
  // The copy is needed because groups is overwritten while nodes still point at the entries.
  const std::vector<structure::Map> original = groups;
  for (const structure::Map& mapping : original) {
    adapter::outboundgroup::GroupCommonOption option;
    if (Error err = GroupDecoder().Decode(mapping, option)) {
      return Errorf("ProxyGroup %s: %s", option.name, err.Text());
    }
    GraphNode& node = graph[option.name];
    if (node.data) return Errorf("ProxyGroup %s: duplicate group name", option.name);
    node.data = &mapping;
    node.option = option;
    // A name listed twice counts twice here and is taken off twice below, so the counts balance.
    for (const std::string& p : option.proxies) graph[p].indegree++;
  }

  std::deque<std::string> queue;
  // The map runs in name order, which makes the result independent of the document order.
  for (const auto& [name, node] : graph) {
    if (node.indegree == 0) queue.push_back(name);
  }
  const size_t n = original.size();
  size_t placed = 0;
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    auto it = graph.find(name);
    if (it->second.option) {
      groups[n - 1 - placed] = *it->second.data;
      ++placed;
      for (const std::string& p : it->second.option->proxies) {
        auto child = graph.find(p);
        // The child is still in the graph: it cannot be erased before its last listing is taken
        // off.
        if (--child->second.indegree == 0) queue.push_back(p);
      }
    }
    graph.erase(it);
  }
  if (graph.empty()) return {};

  // A loop: peel off the nodes that lead into it, the rest lie on it.
  for (auto& [name, node] : graph) {
    if (!node.option) continue;
    for (const std::string& p : node.option->proxies) {
      node.outdegree++;
      auto child = graph.find(p);
      if (child != graph.end()) child->second.from.push_back(name);
    }
  }
  for (const auto& [name, node] : graph) {
    if (node.outdegree == 0) queue.push_back(name);
  }
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    auto it = graph.find(name);
    // Removing a name that lists nothing more may leave its parents with nothing either. Names
    // that are no group, such as a plain proxy, go first.
    for (const std::string& f : it->second.from) {
      auto parent = graph.find(f);
      if (parent != graph.end() && --parent->second.outdegree == 0) queue.push_back(f);
    }
    graph.erase(it);
  }
  std::vector<std::string> loop;
  for (const auto& [name, node] : graph) loop.push_back(name);
  return Errorf("loop is detected in ProxyGroup, please check following ProxyGroups: %v", loop);
}

// Any failure returns at once and the partly filled sections are dropped.
Result<ProxySections> parseProxies(const RawConfig& raw) {
  ProxySections out;
  auto wrap = [](constant::ProxyAdapterPtr a) -> constant::ProxyPtr {
    return adapter::adapter::NewProxy(std::move(a));
  };
  out.proxies["DIRECT"] = wrap(adapter::outbound::NewDirect());
  out.proxies["REJECT"] = wrap(adapter::outbound::NewReject());
  out.proxies["REJECT-DROP"] = wrap(adapter::outbound::NewRejectDrop());
  out.proxies["COMPATIBLE"] = wrap(adapter::outbound::NewCompatible());
  out.proxies["PASS"] = wrap(adapter::outbound::NewPass());
  // Fixes the order of the "default" provider: DIRECT, REJECT, the entries, then the groups as the
  // document has them. The other built-ins stay out of it.
  std::vector<std::string> name_list = {"DIRECT", "REJECT"};
  std::vector<std::string> proxy_names;

  for (size_t i = 0; i < raw.Proxy.size(); ++i) {
    auto proxy = adapter::ParseProxy(raw.Proxy[i]);
    if (!proxy) return Fail(Errorf("proxy %d: %w", static_cast<std::int64_t>(i), proxy.error()));
    const std::string& name = (*proxy)->Name();
    // Built-ins are already in the map, so an entry called DIRECT is refused as well.
    if (out.proxies.contains(name)) return Fail(Errorf("proxy %s is the duplicate name", name));
    out.proxies[name] = *proxy;
    name_list.push_back(name);
    proxy_names.push_back(name);
  }

  std::vector<structure::Map> groups = raw.ProxyGroup;
  bool has_global = false;
  for (size_t i = 0; i < groups.size(); ++i) {
    const structure::Value* name = groups[i].Find("name");
    if (!name || !name->IsString()) return Fail(Errorf("proxy group %d: missing name", static_cast<std::int64_t>(i)));
    name_list.push_back(name->AsString());
    if (name->AsString() == "GLOBAL") has_global = true;
  }
  if (Error err = proxyGroupsDagSort(groups)) return Fail(err);

  std::vector<std::string> provider_names;
  if (raw.ProxyProvider) {
    for (const auto& [name, mapping] : *raw.ProxyProvider) {
      // The name is reserved for the provider built below.
      if (name == "default") return Fail(Errorf("can not defined a provider called `%s`", name));
      auto provider = adapter::provider::ParseProxyProvider(name, mapping);
      if (!provider) return Fail(Errorf("parse proxy provider %s error: %w", name, provider.error()));
      out.providers[name] = *provider;
      provider_names.push_back(name);
    }
  }
  std::sort(proxy_names.begin(), proxy_names.end());
  std::sort(provider_names.begin(), provider_names.end());

  // From here an index is the position after sorting, not the one in the document.
  for (size_t m = 0; m < groups.size(); ++m) {
    auto group =
        adapter::outboundgroup::ParseProxyGroup(groups[m], out.proxies, out.providers, proxy_names, provider_names);
    if (!group) return Fail(Errorf("proxy group[%d]: %w", static_cast<std::int64_t>(m), group.error()));
    std::string name = (*group)->Name();
    // Catches a group named like a built-in or an entry; the group just built is closed because
    // nothing will hold it.
    if (out.proxies.contains(name)) {
      (*group)->Close();
      return Fail(Errorf("proxy group %s: the duplicate name", name));
    }
    out.proxies[name] = wrap(*group);
  }

  std::vector<constant::ProxyPtr> defaults;
  for (const std::string& name : name_list) {
    if (auto it = out.proxies.find(name); it != out.proxies.end()) defaults.push_back(it->second);
  }
  // The health check and the provider get the same proxy list.
  auto hc = adapter::provider::NewHealthCheck(defaults, "", 5000, 0, true, {});
  auto provider = adapter::provider::NewCompatibleProvider("default", defaults, hc);
  if (!provider) return Fail(provider.error());
  out.providers["default"] = *provider;

  if (!has_global) {
    adapter::outboundgroup::GroupCommonOption option;
    option.name = "GLOBAL";
    auto global = adapter::outboundgroup::NewSelector(option, {out.providers["default"]});
    if (!global) return Fail(global.error());
    out.proxies["GLOBAL"] = wrap(*global);
  }
  return out;
}

}  // namespace harlix::config
