// Matcher group over many patterns at once: exact and domain patterns in a
// two-level perfect hash table keyed by the pattern text (one probe per "."
// in the name plus one), keywords in an automaton, regular expressions tried
// last. Filled by one builder, then read-only for any number of callers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Harlix/component/geodata/strmatcher/ac_automaton.h"
#include "Harlix/component/geodata/strmatcher/matchers.h"

namespace harlix::component::geodata::strmatcher {

inline constexpr std::uint32_t kPrimeRK = 16777619;

// 32-bit wrapping hash over the bytes from the last to the first:
// h = h * 16777619 + byte.
std::uint32_t RollingHash(std::string_view s);

// The smallest power of two strictly greater than v, 1 for v <= 1.
std::size_t NextPow2(std::size_t v);

class MphMatcherGroup {
 public:
  struct MatcherEntry {
    MatcherPtr m;
    std::uint32_t id = 0;
  };

  MphMatcherGroup() = default;

  // Adds a pattern; the id is the group's count. Only a regular expression
  // that does not compile fails.
  Result<std::uint32_t> AddPattern(std::string_view pattern, Type type);
  void AddFullOrDomainPattern(std::string_view pattern, Type type);
  // Freezes the group: called once after the last AddPattern. Fails only
  // when no seed places a first-level bucket within a bounded number of
  // tries, which crafted keys that share one first-level slot can cause.
  Error Build();
  // The id of the first hit: 1 for a hit in the table or the automaton, the
  // entry's id for a regular expression; none when nothing matches. `name`
  // is expected in lower case.
  std::optional<std::uint32_t> Match(std::string_view name) const;
  // The table probe: whether `s`, whose rolling hash is `h`, is a key.
  bool Lookup(std::uint32_t h, std::string_view s) const;

  std::size_t Level0Size() const { return level0_.size(); }
  std::size_t Level1Size() const { return level1_.size(); }
  const std::vector<std::string>& Rules() const { return rules_; }
  // Bytes held by the table, the keys and the automaton (for measurements).
  std::size_t MemoryBytes() const;

 private:
  std::unique_ptr<ACAutomaton> ac_;
  std::vector<MatcherEntry> other_matchers_;
  std::vector<std::string> rules_;
  std::vector<std::uint32_t> level0_;
  std::uint32_t level0_mask_ = 0;
  std::vector<std::uint32_t> level1_;
  std::uint32_t level1_mask_ = 0;
  std::uint32_t count_ = 1;
  std::unordered_map<std::string, std::uint32_t> rule_map_;
};

}  // namespace harlix::component::geodata::strmatcher
