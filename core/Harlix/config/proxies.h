// The `proxies`, `proxy-providers` and `proxy-groups` sections turned into
// the proxy map (built-ins, entries, groups, GLOBAL) and the provider map
// (entries and "default").
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/structure/value.h"
#include "Harlix/constant/adapters.h"
#include "Harlix/constant/provider/interface.h"

namespace harlix::config {

struct RawConfig;

using Proxies = std::map<std::string, constant::ProxyPtr>;
using Providers = std::map<std::string, constant::provider::ProxyProviderPtr>;

struct ProxySections {
  Proxies proxies;
  Providers providers;
};

// Builds the five built-ins, every proxy entry (in order), the providers,
// then the groups so that each is built after the groups it lists, the
// "default" provider over DIRECT, REJECT, the entries and the groups, and
// GLOBAL unless a group has that name. Stops at the first failure.
Result<ProxySections> parseProxies(const RawConfig& raw);

// Orders the group entries in place so that each comes after every group
// named in its `proxies`; fails for an entry that does not decode, a second
// group of one name, or groups that list each other in a loop.
Error proxyGroupsDagSort(std::vector<structure::Map>& groups);

}  // namespace harlix::config
