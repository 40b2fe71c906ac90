// Random browser identities for share-link transports and subscription
// requests: a user agent from a fixed list, and host names that look like
// content-delivery hosts.
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

namespace harlix::common::convert {

// The 250 user-agent strings, fixed at build time.
std::span<const std::string> UserAgents();
// The 20 host suffixes of RandHost.
std::span<const char* const> HostSuffixes();

// One of UserAgents(), picked uniformly at random.
std::string RandUserAgent();
// A 17-character label ("abc---de-12345678") and one of HostSuffixes().
std::string RandHost();
// Sets "User-Agent" to RandUserAgent() when `header` has no User-Agent
// (names compared without regard to letter case).
void SetUserAgent(std::map<std::string, std::vector<std::string>>& header);

}  // namespace harlix::common::convert
