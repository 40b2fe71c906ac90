// The tunnel's table of proxies: every proxy, group and built-in outbound of
// the running configuration by name. A table is never changed once
// published; UpdateProxies replaces it whole, so readers take the current
// table as one snapshot without a lock.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "Harlix/constant/adapters.h"

namespace harlix::tunnel {

using ProxyTable = std::map<std::string, constant::ProxyPtr>;
using ProxyTablePtr = std::shared_ptr<const ProxyTable>;

// The current table (an empty one before the first update).
ProxyTablePtr Proxies();
// Publishes `proxies` as the current table.
void UpdateProxies(ProxyTablePtr proxies);

}  // namespace harlix::tunnel
