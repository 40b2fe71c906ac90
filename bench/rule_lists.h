// The large rule list the rule benchmarks share: 10,000 rules in blocks of
// 1,000 DOMAIN/DOMAIN-SUFFIX rules and 1,000 IP-CIDR rules (/24 and /32 in
// 10.0.0.0/8), as profiles mix them, all sending to REJECT. Loopback
// connections, hosts under ".other.example" and addresses outside 10.0.0.0/8
// pass every one of them.
#pragma once

#include <string>

#include "Harlix/tunnel/road/road_testing.h"
#include "Harlix/tunnel/state.h"

namespace harlix::bench {

constexpr int kManyRules = 10000;

inline tunnel::RuleList ManyRules() {
  tunnel::RuleList list;
  for (int i = 0; i < kManyRules; ++i) {
    const std::string n = std::to_string(i);
    if ((i / 1000) % 2 == 0) {
      list.push_back(
          tunnel::road::testing::Rule(i % 4 ? "DOMAIN-SUFFIX" : "DOMAIN", "site" + n + ".example", "REJECT"));
    } else {
      const std::string prefix = "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".0/" +
                                 std::to_string(i % 3 ? 24 : 32);
      list.push_back(tunnel::road::testing::Rule("IP-CIDR", prefix, "REJECT"));
    }
  }
  return list;
}

}  // namespace harlix::bench
