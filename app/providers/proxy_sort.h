// Following a name through the groups' current choices to the node that
// carries the traffic, and ordering each group's members by the sort type.
// Pure functions: they read their arguments only, so they run on any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/models/view_state.h"

namespace norvane {

using SelectedMap = std::map<std::string, std::string>;

// The node `name` resolves to, with the test URL of the innermost group passed.
SelectedProxyState computeRealSelectedProxyState(const std::string& name, const std::vector<Group>& groups,
                                                 const SelectedMap& selectedMap);

// The resolved test URL when present and not empty, else `fallback`.
std::string effectiveTestUrl(const SelectedProxyState& state, const std::string& fallback);

DelayState computeProxyDelayState(const DelayMap& delayMap, const std::vector<Group>& groups,
                                  const std::string& proxyName, const SelectedMap& selectedMap,
                                  const std::string& testUrl);

// The groups in the same order, each with its members ordered (stable: equal
// keys keep the engine's order).
std::vector<Group> computeSort(const std::string& testUrl, const DelayMap& delayMap, const std::vector<Group>& groups,
                               const SelectedMap& selectedMap, ProxiesSortType sortType);

}  // namespace norvane
