// Runs of consecutive DOMAIN and DOMAIN-SUFFIX rules of a rule list, each
// compiled into hash tables that answer "the first rule of this run that
// matches the host" with one lookup per label of the host, so a profile with
// thousands of such rules costs a connection a few lookups instead of a test
// per rule. The walk keeps its meaning: the first matching rule, in
// configuration order, wins.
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
  // Runs shorter than this are walked rule by rule: below it a hash lookup
  // per label costs more than the tests it saves.
  static constexpr std::size_t kMinRun = 4;

  struct Run {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the run's last rule
    struct Hash {
      using is_transparent = void;
      std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Table = std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>>;
    Table exact;     // DOMAIN payload -> first position
    Table suffixes;  // DOMAIN-SUFFIX payload -> first position
  };

  explicit RuleIndex(const std::vector<constant::RulePtr>& rules);

  // The run that starts at `position`, or null.
  const Run* RunAt(std::size_t position) const {
    return position < starts_.size() && starts_[position] >= 0 ? &runs_[starts_[position]] : nullptr;
  }
  // The first position of the run whose rule matches `lower_host` (the
  // rule host, ASCII letters lower-cased); run.end when none does.
  static std::size_t First(const Run& run, std::string_view lower_host);

 private:
  std::vector<Run> runs_;
  std::vector<int> starts_;  // per position: the run starting there, or -1
};

}  // namespace harlix::tunnel
