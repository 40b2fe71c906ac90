// Rule kinds over how a connection came in: its network, the inbound's user,
// listener name and inbound type; and MATCH, which always hits.
#pragma once

#include <string_view>

#include "Harlix/rules/common/base.h"

namespace harlix::rules::common {

// NETWORK: "TCP" or "UDP" in any case, else "unsupported network type, only TCP/UDP".
Result<RulePtr> NewNetworkType(std::string_view network, std::string_view adapter);
// IN-USER, IN-NAME: names separated by "/", compared exactly.
Result<RulePtr> NewInUser(std::string_view users, std::string_view adapter);
Result<RulePtr> NewInName(std::string_view names, std::string_view adapter);
// IN-TYPE: inbound type names separated by "/", any case; "SOCKS" stands for
// SOCKS4 and SOCKS5.
Result<RulePtr> NewInType(std::string_view types, std::string_view adapter);
// MATCH.
RulePtr NewMatch(std::string_view adapter);

}  // namespace harlix::rules::common
