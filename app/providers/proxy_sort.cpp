/*
 * Resolves a name through nested groups to the node it ends at, looks up that node's delay, and
 * orders group members by delay or by name. The delay lookup uses the same walk and the same URL
 * rule as the delay tests, so a result stored by a test is found again under the same URL and node
 * name.
 */
#include "app/providers/proxy_sort.h"

#include <algorithm>
#include <set>

namespace norvane {
namespace {

// The pointer points into the caller's vector and holds only while that vector is unchanged. The
// first group with the name wins.
const Group* findGroup(const std::vector<Group>& groups, const std::string& name) {
  auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.name == name; });
  return it == groups.end() ? nullptr : &*it;
}

std::string storedChoice(const SelectedMap& selectedMap, const std::string& group) {
  auto it = selectedMap.find(group);
  return it == selectedMap.end() ? std::string() : it->second;
}

}  // namespace

SelectedProxyState computeRealSelectedProxyState(const std::string& name, const std::vector<Group>& groups,
                                                 const SelectedMap& selectedMap) {
  SelectedProxyState state{name, std::nullopt};
  // A choice left over from an earlier configuration can lead back to a group
  // already passed; the walk stops there, at that group.
  std::set<std::string> passed;
  while (!state.proxyName.empty()) {
    const Group* group = findGroup(groups, state.proxyName);
    if (!group || !passed.insert(group->name).second) break;
    const std::string choice = group->getCurrentSelectedName(storedChoice(selectedMap, group->name));
    if (choice.empty()) break;
    // The URL comes from the last group passed, even when that group has none. If A with a URL
    // selects B without one, and B selects n, the result is n with no URL.
    state = SelectedProxyState{choice, group->testUrl};
  }
  return state;
}

std::string effectiveTestUrl(const SelectedProxyState& state, const std::string& fallback) {
  return state.testUrl && !state.testUrl->empty() ? *state.testUrl : fallback;
}

DelayState computeProxyDelayState(const DelayMap& delayMap, const std::vector<Group>& groups,
                                  const std::string& proxyName, const SelectedMap& selectedMap,
                                  const std::string& testUrl) {
  const auto state = computeRealSelectedProxyState(proxyName, groups, selectedMap);
  const auto url = effectiveTestUrl(state, testUrl);
  auto byUrl = delayMap.find(url);
  // A node without a stored delay yields 0, the same value that a running test stores, so the two
  // look alike to callers.
  if (byUrl == delayMap.end()) return DelayState{0};
  auto byName = byUrl->second.find(state.proxyName);
  if (byName == byUrl->second.end() || !byName->second) return DelayState{0};
  return DelayState{*byName->second};
}

std::vector<Group> computeSort(const std::string& testUrl, const DelayMap& delayMap, const std::vector<Group>& groups,
                               const SelectedMap& selectedMap, ProxiesSortType sortType) {
  std::vector<Group> sorted;
  sorted.reserve(groups.size());
  for (const Group& group : groups) {
    Group copy = group;
    if (sortType == ProxiesSortType::delay) {
      // This URL is the fallback for the members: one that is itself a group leading to a node
      // through a group with its own test URL is looked up under that URL instead.
      const std::string url = group.testUrl && !group.testUrl->empty() ? *group.testUrl : testUrl;
      // Each member's delay is resolved once, then the members are ordered by it.
      std::vector<std::pair<DelayState, Proxy>> keyed;
      keyed.reserve(copy.all.size());
      for (Proxy& proxy : copy.all) {
        // std::move is only a cast here; the proxy is moved inside emplace_back, after the delay
        // was computed, so its name is still intact for the lookup. The lookup reads the untouched
        // groups, not the copy being emptied.
        keyed.emplace_back(computeProxyDelayState(delayMap, groups, proxy.name, selectedMap, url), std::move(proxy));
      }
      // The stable sort keeps members that compare equal in their configured order.
      std::stable_sort(keyed.begin(), keyed.end(),
                       [](const auto& a, const auto& b) { return a.first.compareTo(b.first) < 0; });
      for (std::size_t i = 0; i < keyed.size(); ++i) copy.all[i] = std::move(keyed[i].second);
    } else if (sortType == ProxiesSortType::name) {
      std::stable_sort(copy.all.begin(), copy.all.end(),
                       [](const Proxy& a, const Proxy& b) { return a.name < b.name; });
    }
    sorted.push_back(std::move(copy));
  }
  return sorted;
}

}  // namespace norvane
