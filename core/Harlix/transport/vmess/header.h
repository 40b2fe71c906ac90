// HTTP header maps of the transports: canonical key to a list of values.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace harlix::transport::vmess {

using Header = std::map<std::string, std::vector<std::string>>;

// "sec-websocket-protocol" -> "Sec-Websocket-Protocol": the first letter and
// every letter after "-" upper case, the rest lower case. A key with a blank
// or a byte outside the token set is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// The first value of `key` (canonical form) or "".
std::string HeaderGet(const Header& h, std::string_view key);

}  // namespace harlix::transport::vmess
