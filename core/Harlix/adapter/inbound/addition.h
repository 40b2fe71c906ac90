// Additions: small operations that adjust a connection record after an
// inbound built it (its inbound name, user, special rules and proxy, and
// addresses), applied in list order so a later one overwrites an earlier.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/constant/metadata.h"

namespace harlix::adapter::inbound {

using Addition = std::function<void(constant::Metadata&)>;
using Additions = std::vector<Addition>;

void ApplyAdditions(constant::Metadata& m, const Additions& additions);

Addition WithInName(std::string name);
Addition WithInUser(std::string user);
// An empty text clears the special rules.
Addition WithSpecialRules(std::string rules);
Addition WithSpecialProxy(std::string proxy);
// Sets the destination; an address that cannot be read changes nothing.
Addition WithDstAddr(net::SocketAddr addr);
// Sets the source (the inbound address) from `addr`; an absent address
// gives no IP and port 0, an unreadable one changes nothing.
Addition WithSrcAddr(net::SocketAddr addr);
Addition WithInAddr(net::SocketAddr addr);
// What those two do, applied at once.
void SetSrcAddr(constant::Metadata& m, const net::SocketAddr& addr);
void SetInAddr(constant::Metadata& m, const net::SocketAddr& addr);
// Changes nothing: reserves a slot a server later replaces.
Addition Placeholder();

}  // namespace harlix::adapter::inbound
