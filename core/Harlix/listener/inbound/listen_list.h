// The listen addresses of a server's settings record: one text, addresses
// separated by ",", empty parts skipped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace harlix::listener::inbound {

std::vector<std::string> SplitListen(std::string_view listen);

}  // namespace harlix::listener::inbound
