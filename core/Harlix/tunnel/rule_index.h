// Runs of consecutive rules of one kind in a rule list, each compiled into
// hash tables that answer "the first rule of this run that matches" with a
// few lookups instead of a test per rule, so a profile with thousands of
// rules costs a connection microseconds. Two kinds of run: DOMAIN and
// DOMAIN-SUFFIX rules (one lookup per label of the host), with the
// DOMAIN-KEYWORD, DOMAIN-REGEX and DOMAIN-WILDCARD rules among them tested
// one by one, and address-prefix rules that read the same address the same
// way (one lookup per prefix length present). The walk keeps its meaning:
// the first matching rule, in configuration order, wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Harlix/constant/rule.h"

namespace harlix::tunnel {

class RuleIndex {
 public:
  // Runs with fewer indexed rules than this are walked rule by rule: below
  // it the lookups cost more than the tests they save.
  static constexpr std::size_t kMinRun = 4;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Key -> the first position holding it.
  using Table = std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>>;

  // The prefixes of one length of one address family, by their masked bytes.
  struct Prefixes {
    int bit_len = 0;  // 32 or 128
    int bits = 0;
    Table first;
  };

  struct Run {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the run's last rule
    bool domains = false;
    // Domain runs.
    Table exact;     // DOMAIN payload
    Table suffixes;  // DOMAIN-SUFFIX payload
    // Positions of the run's other host rules, ascending: each answers at
    // once but has no key to look up.
    std::vector<std::uint32_t> loose;
    // Address runs: which address they read, and whether the host is
    // resolved first.
    bool source = false;
    bool resolves = false;
    std::vector<Prefixes> prefixes;
  };

  explicit RuleIndex(const std::vector<constant::RulePtr>& rules);

  // The run that starts at `position`, or null.
  const Run* RunAt(std::size_t position) const {
    return position < starts_.size() && starts_[position] >= 0 ? &runs_[starts_[position]] : nullptr;
  }
  // The first position of a domain run whose rule matches `lower_host` (the
  // rule host, ASCII letters lower-cased); run.end when none does.
  static std::size_t FirstDomain(const Run& run, std::string_view lower_host);
  // The first position of an address run whose prefix holds `ip`; run.end
  // when none does.
  static std::size_t FirstAddress(const Run& run, const netip::Addr& ip);

 private:
  std::vector<Run> runs_;
  std::vector<int> starts_;  // per position: the run starting there, or -1
};

}  // namespace harlix::tunnel
