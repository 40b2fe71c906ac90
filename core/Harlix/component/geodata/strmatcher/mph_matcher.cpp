/*
 * Matches a name against exact and domain patterns in a two-level perfect hash table, then against
 * a keyword automaton, then against regular expressions. AddPattern collects the patterns, Build
 * must follow once to lay out the table, and only then can Match be used. The table holds
 * lower-cased keys and Match does not fold case for it, so the caller must pass a lower-cased
 * name.
 */
#include "Harlix/component/geodata/strmatcher/mph_matcher.h"

#include <algorithm>
#include <bit>

#include "Harlix/common/maphash/maphash.h"
#include "Harlix/common/utils/ascii.h"

namespace harlix::component::geodata::strmatcher {
namespace {

// The seeded hash that places a key in level1; values never leave the process.
std::uint64_t StrHash(std::string_view s, std::uint32_t seed) { return common::maphash::Hash(seed, s); }

// Natural key sets place each bucket within a few tries; the bound keeps a
// crafted list from making the build run for ever.
constexpr std::uint32_t kMaxSeedTries = 1u << 20;

// A set of keys that share a level0 slot: n is that slot, and vals holds their indexes in rules_.
struct IndexBucket {
  std::uint32_t n = 0;
  std::vector<std::uint32_t> vals;
};

}  // namespace

// Runs from the last byte to the first, so the hash of a suffix can be extended to the left by one
// byte. Match relies on this to hash all suffixes in one pass and must use the same step.
std::uint32_t RollingHash(std::string_view s) {
  std::uint32_t h = 0;
  for (auto it = s.rbegin(); it != s.rend(); ++it) h = h * kPrimeRK + static_cast<unsigned char>(*it);
  return h;
}

// Goes past an exact power of two from 2 up: 4 gives 8, and 5 gives 8 as well. The result is a
// power of two, so size - 1 works as a mask.
std::size_t NextPow2(std::size_t v) {
  if (v <= 1) return 1;
  return std::size_t{1} << std::bit_width(v);
}

Result<std::uint32_t> MphMatcherGroup::AddPattern(std::string_view pattern, Type type) {
  switch (type) {
    case Type::kKeyword:
      if (!ac_) ac_ = std::make_unique<ACAutomaton>();
      ac_->Add(pattern);
      break;
    case Type::kRegexp: {
      auto m = New(Type::kRegexp, pattern);
      if (!m) return Fail(m.error());
      other_matchers_.push_back(MatcherEntry{std::move(*m), count_});
      break;
    }
    case Type::kFull:
    case Type::kDomain:
      AddFullOrDomainPattern(pattern, type);
      break;
  }
  return count_;
}

void MphMatcherGroup::AddFullOrDomainPattern(std::string_view pattern, Type type) {
  std::string key = common::utils::AsciiLower(pattern);
  const std::uint32_t h = RollingHash(key);
  // A domain pattern takes two keys: "example.com" for the name itself and ".example.com" for
  // names below it. The dot extends the hash already computed by one step.
  if (type == Type::kDomain) rule_map_.insert_or_assign("." + key, h * kPrimeRK + '.');
  rule_map_.insert_or_assign(std::move(key), h);
}

Error MphMatcherGroup::Build() {
  if (ac_) ac_->Build();
  // Lookup reads the tables without a size check, so at least one key must exist.
  if (rule_map_.empty()) rule_map_.emplace("empty___", RollingHash("empty___"));
  const std::size_t n = rule_map_.size();
  // For 10 keys, level0 gets NextPow2(2) = 4 slots and level1 gets 16.
  level0_.assign(NextPow2(n / 4), 0);
  level0_mask_ = static_cast<std::uint32_t>(level0_.size() - 1);
  level1_.assign(NextPow2(n), 0);
  level1_mask_ = static_cast<std::uint32_t>(level1_.size() - 1);

  std::vector<IndexBucket> buckets(level0_.size());
  rules_.reserve(n);
  for (auto& [key, h] : rule_map_) {
    const auto id = static_cast<std::uint32_t>(rules_.size());
    rules_.push_back(key);
    buckets[h & level0_mask_].vals.push_back(id);
  }
  std::unordered_map<std::string, std::uint32_t>().swap(rule_map_);

  std::vector<IndexBucket> by_size;
  for (std::uint32_t i = 0; i < buckets.size(); ++i) {
    if (buckets[i].vals.empty()) continue;
    buckets[i].n = i;
    by_size.push_back(std::move(buckets[i]));
  }
  // The largest buckets are placed first, while level1 is emptiest, because all keys of a bucket
  // need free slots under one seed.
  std::sort(by_size.begin(), by_size.end(),
            [](const IndexBucket& a, const IndexBucket& b) { return a.vals.size() > b.vals.size(); });

  std::vector<bool> taken(level1_.size(), false);
  std::vector<std::uint32_t> placed;
  for (const IndexBucket& b : by_size) {
    for (std::uint32_t seed = 0;; ++seed) {
      if (seed == kMaxSeedTries) return Error::New("perfect hash table cannot be built for these domains");
      placed.clear();
      bool ok = true;
      for (std::uint32_t id : b.vals) {
        const std::uint32_t slot = static_cast<std::uint32_t>(StrHash(rules_[id], seed)) & level1_mask_;
        if (taken[slot]) {
          ok = false;
          break;
        }
        // Marking the slot at once also catches two keys of the same bucket that collide with each
        // other.
        taken[slot] = true;
        placed.push_back(slot);
        level1_[slot] = id;
      }
      if (ok) {
        level0_[b.n] = seed;
        break;
      }
      // Gives back only the slots taken in this attempt, keeping those of buckets placed earlier.
      for (std::uint32_t slot : placed) taken[slot] = false;
    }
  }
  return {};
}

bool MphMatcherGroup::Lookup(std::uint32_t h, std::string_view s) const {
  const std::uint32_t seed = level0_[h & level0_mask_];
  const std::uint32_t slot = static_cast<std::uint32_t>(StrHash(s, seed)) & level1_mask_;
  // The table yields a candidate for any input, and unused level1 slots point to rule 0, so the
  // full comparison decides.
  return rules_[level1_[slot]] == s;
}

std::optional<std::uint32_t> MphMatcherGroup::Match(std::string_view name) const {
  std::uint32_t h = 0;
  for (std::size_t i = name.size(); i-- > 0;) {
    h = h * kPrimeRK + static_cast<unsigned char>(name[i]);
    // For "a.b.example.com" this looks up ".com", ".example.com" and ".b.example.com", each with
    // its dot, so a domain key can only match at a label boundary. The whole name is tried after
    // the loop.
    if (name[i] == '.' && Lookup(h, name.substr(i))) return 1;
  }
  if (Lookup(h, name)) return 1;
  if (ac_ && ac_->Match(name)) return 1;
  for (const MatcherEntry& e : other_matchers_) {
    if (e.m->Match(name)) return e.id;
  }
  return std::nullopt;
}

std::size_t MphMatcherGroup::MemoryBytes() const {
  std::size_t bytes = sizeof(*this) + level0_.capacity() * sizeof(std::uint32_t) +
                      level1_.capacity() * sizeof(std::uint32_t) + rules_.capacity() * sizeof(std::string);
  for (const std::string& r : rules_) {
    if (r.capacity() > 15) bytes += r.capacity() + 1;  // beyond the in-place buffer
  }
  // Per node: one row of edges, one failure link and the two bytes of MatchType.
  if (ac_) bytes += ac_->NodeCount() * (kSymbols * sizeof(ACAutomaton::Edge) + sizeof(std::uint32_t) + 2);
  return bytes;
}

}  // namespace harlix::component::geodata::strmatcher
