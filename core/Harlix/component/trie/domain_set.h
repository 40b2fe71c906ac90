// DomainSet: a compact read-only set of domain patterns, answering whether a
// pattern covers a name with one hash probe per label of the name. Built once
// from a DomainTrie or read from the binary rule-set form (a succinct trie,
// succinct.h), then read by any number of threads without locking.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/component/trie/domain.h"
#include "Harlix/component/trie/key_table.h"
#include "Harlix/component/trie/succinct.h"
#include "Harlix/constant/rule.h"

namespace harlix::component::trie {

// A pattern is kept as its key: its text reversed by code points ("+.b.c"
// gives "c.b.+"), so that a name's labels are read from the last one. By
// whole labels: "a.b.c" covers exactly a.b.c; "+.b.c" covers every name with
// one or more labels before b.c (the trie also stores b.c itself for it); a
// "*" label stands for one label, of any bytes, in its place.
class DomainSet final : public constant::DomainMatcher {
 public:
  // Whether a stored pattern covers `domain` (compared in ASCII lower case).
  // The empty name is covered by nothing.
  bool Has(std::string_view domain) const;
  bool MatchDomain(std::string_view domain) const override { return Has(domain); }

  // The stored parts, as the binary rule-set form carries them (built from
  // the keys on each call).
  TrieParts StoredParts() const;
  std::vector<std::uint64_t> Leaves() const { return StoredParts().leaves; }
  std::vector<std::uint64_t> LabelBitmap() const { return StoredParts().label_bitmap; }
  std::vector<std::uint8_t> Labels() const { return StoredParts().labels; }

  // A set from stored parts. Refuses parts that do not describe one tree
  // (ones and zeros of the bitmap against the labels, children numbered
  // after their parents): "domain set is inconsistent"; and parts whose
  // keys would hold far more bytes than the parts: "domain set is too large".
  static Result<std::shared_ptr<const DomainSet>> FromParts(std::vector<std::uint64_t> leaves,
                                                            std::vector<std::uint64_t> label_bitmap,
                                                            std::vector<std::uint8_t> labels);

  // Heap bytes held by the set.
  std::size_t MemoryBytes() const;

 private:
  friend std::shared_ptr<const DomainSet> NewDomainSet(const DomainTrie<Empty>& trie);

  // Key flags: the key itself, and the key followed by ".+".
  static constexpr std::uint8_t kExact = 1;
  static constexpr std::uint8_t kBelow = 2;

  // The set of the keys (any order, repeats allowed); an error when they
  // would not fit the table.
  static Result<std::shared_ptr<DomainSet>> FromKeys(const std::vector<std::string>& keys);
  // Whether a key without "*" labels covers the reversed, lower-cased `key`,
  // testing only the label boundaries after its first `fixed` labels.
  bool CoveredAsIs(std::string_view key, std::size_t fixed) const;
  // Whether a key with "*" labels covers it.
  bool CoveredWithStars(std::string_view key) const;

  KeyTable table_;
  // "+" alone was stored: every name is covered.
  bool covers_all_ = false;
  // Bit n - 1 set when some key of n labels carries that flag (bit 63 for
  // 64 labels and more): a prefix whose label count no key has is not
  // probed.
  std::uint64_t below_labels_ = 0;
  std::uint64_t exact_labels_ = 0;
  // The distinct sets of label positions (from the last label, 0 first)
  // where stored keys hold "*", each sorted.
  std::vector<std::vector<std::uint32_t>> star_positions_;
};
using DomainSetPtr = std::shared_ptr<const DomainSet>;

// The set of every pattern of `trie`; null when the trie holds none.
DomainSetPtr NewDomainSet(const DomainTrie<Empty>& trie);

// `s` reversed by code points (a UTF-8 sequence keeps its byte order).
std::string ReverseByCodePoints(std::string_view s);
// The same into `out`, which holds s.size() bytes.
void ReverseInto(std::string_view s, char* out);

}  // namespace harlix::component::trie
