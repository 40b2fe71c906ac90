// Shared by the rule-set fuzz targets: fills a strategy of the behaviour the
// first input byte picks from the rest, then asks it about a few names and
// addresses, which must never read outside the loaded structures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "Harlix/rules/parser.h"
#include "Harlix/rules/provider/rules_parse.h"

namespace harlix::rules::provider::fuzz {

inline void Run(const std::uint8_t* data, std::size_t size, constant::provider::RuleFormat format,
                std::span<const std::uint8_t> (*content)(std::span<const std::uint8_t>,
                                                         std::vector<std::uint8_t>&) = nullptr) {
  if (size == 0) return;
  const constant::provider::RuleBehavior behavior(data[0] % 3);
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::vector<std::uint8_t> scratch;
  if (content) rest = content(rest, scratch);
  StrategyPtr s = NewStrategy(behavior, ParseRule);
  if (RulesParse(rest, *s, format)) return;
  for (const char* host : {"a.b", "x.a.b", "", "*.*", "a..b", "+.c", "\xc3\xa9.d"}) {
    constant::Metadata m;
    m.host = host;
    m.dst_ip = *netip::Addr::Parse(host[0] == 'a' ? "10.1.2.3" : "2001:db8::1");
    (void)s->MatchNow(m);
  }
  (void)ToIpCidr(*s);
}

}  // namespace harlix::rules::provider::fuzz
