// DomainSet: a compact read-only set of domain patterns, kept as a succinct
// trie over the bytes of the reversed patterns (level-order bit encoding with
// a rank and select index). Built once from a DomainTrie or read from the
// binary rule-set form, then read by any number of threads without locking.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/component/trie/domain.h"
#include "Harlix/constant/rule.h"

namespace harlix::component::trie {

class DomainSet final : public constant::DomainMatcher {
 public:
  // Whether a stored pattern covers `domain` (compared in lower case).
  bool Has(std::string_view domain) const;
  bool MatchDomain(std::string_view domain) const override { return Has(domain); }

  // The stored parts, as the binary rule-set form carries them.
  const std::vector<std::uint64_t>& Leaves() const { return leaves_; }
  std::vector<std::uint64_t> LabelBitmap() const;
  const std::vector<std::uint8_t>& Labels() const { return labels_; }

  // A set from stored parts. Refuses parts that do not describe one tree
  // (ones and zeros of the bitmap against the labels and leaves), so that a
  // lookup never leaves the arrays: "domain set is inconsistent".
  static Result<std::shared_ptr<const DomainSet>> FromParts(std::vector<std::uint64_t> leaves,
                                                            std::vector<std::uint64_t> label_bitmap,
                                                            std::vector<std::uint8_t> labels);

  // Heap bytes held by the set.
  std::size_t MemoryBytes() const;

 private:
  friend std::shared_ptr<const DomainSet> NewDomainSet(const DomainTrie<Empty>& trie);

  // Derives ranks and selects from the bitmap; false when the parts disagree.
  bool Init();
  // Ones at positions 0..p inclusive.
  std::uint32_t Rank1(std::uint32_t p) const;
  // Zeros at positions 0..p inclusive: the node an edge at p leads to.
  std::uint32_t CountZeros(std::uint32_t p) const { return p + 1 - Rank1(p); }
  // Position of the one with index i (counted from 0).
  std::uint32_t SelectIthOne(std::uint32_t i) const;
  bool Bit(std::uint32_t p) const { return (words_[p >> 6].bits >> (p & 63)) & 1; }
  bool IsLeaf(std::uint32_t node) const {
    return (node >> 6) < leaves_.size() && ((leaves_[node >> 6] >> (node & 63)) & 1);
  }
  // The number of edges of the node whose edges start at `pos`.
  std::uint32_t EdgeCount(std::uint32_t pos) const;
  // First edge position of node m.
  std::uint32_t FirstEdge(std::uint32_t m) const { return m == 0 ? 0 : SelectIthOne(m - 1) + 1; }

  std::vector<std::uint64_t> leaves_;
  std::vector<std::uint64_t> label_bitmap_;  // only until Init
  std::vector<std::uint8_t> labels_;
  // The bitmap words, each beside its rank entry (the ones before it), so
  // that a rank or select touches one cache line instead of two.
  struct RankedWord {
    std::uint64_t bits;
    std::uint32_t rank;
  };
  std::vector<RankedWord> words_;
  std::vector<std::int32_t> selects_;
};
using DomainSetPtr = std::shared_ptr<const DomainSet>;

// The set of every pattern of `trie`; null when the trie holds none.
DomainSetPtr NewDomainSet(const DomainTrie<Empty>& trie);

// `s` reversed by code points (a UTF-8 sequence keeps its byte order).
std::string ReverseByCodePoints(std::string_view s);
// The same into `out`, which holds s.size() bytes.
void ReverseInto(std::string_view s, char* out);

}  // namespace harlix::component::trie
