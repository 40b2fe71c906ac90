// One proxy-groups entry to a group: decodes the entry, resolves its members
// and providers, gives a group that names proxies its own provider with its
// own health check, and registers its test URL on the providers it uses.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Harlix/adapter/outboundgroup/option.h"
#include "Harlix/common/structure/value.h"
#include "Harlix/constant/provider/interface.h"

namespace harlix::adapter::outboundgroup {

using ProxyMap = std::map<std::string, constant::ProxyPtr>;
using ProviderMap = std::map<std::string, constant::provider::ProxyProviderPtr>;

// `providers` gains the group's own provider when the entry lists proxies.
// `all_proxies` and `all_providers` are every proxy and provider name of the
// configuration, in ascending order (the include-all keys use them).
Result<constant::ProxyAdapterPtr> ParseProxyGroup(const structure::Map& config, const ProxyMap& proxies,
                                                  ProviderMap& providers, const std::vector<std::string>& all_proxies,
                                                  const std::vector<std::string>& all_providers);

}  // namespace harlix::adapter::outboundgroup
