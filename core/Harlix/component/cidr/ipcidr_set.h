// IpCidrSet: IPv4 and IPv6 address ranges collected from CIDR prefixes,
// merged once into sorted disjoint ranges and searched by binary search.
// Two phases: additions, then Merge, then lookups only (from any thread).
// Lookups see the ranges of the last Merge.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/constant/rule.h"

namespace harlix::component::cidr {

// One inclusive address range; both ends of one family.
struct IpRange {
  netip::Addr from;
  netip::Addr to;
  friend bool operator==(const IpRange&, const IpRange&) = default;
};

class IpCidrSet final : public constant::IpMatcher {
 public:
  // Appends the prefix's range; "not valid ipcidr range: %s" for an invalid prefix.
  Error AddIpCidr(const netip::Prefix& prefix);
  // Parses "address/bits" and adds it; the parse error as is.
  Error AddIpCidrForString(std::string_view text);
  // Appends a range as given; false when its ends are of different
  // families or out of order.
  bool AddRange(const netip::Addr& from, const netip::Addr& to);
  // Sorts and joins overlapping and touching ranges; IPv4 before IPv6.
  Error Merge();

  bool IsContain(const netip::Addr& ip) const;
  bool IsEmpty() const { return rr_.empty() && v4_.Empty() && v6_.Empty(); }
  bool MatchIp(const netip::Addr& ip) const override { return !IsEmpty() && IsContain(ip); }

  // The merged ranges (sorted and disjoint), then those added since, in
  // their order.
  std::vector<IpRange> ToIpCidr() const;
  std::size_t Size() const { return rr_.size() + v4_.from.size() + v6_.from.size(); }
  std::size_t MemoryBytes() const {
    return rr_.capacity() * sizeof(Range) + v4_.MemoryBytes() + v6_.MemoryBytes() + sizeof(*this);
  }

 private:
  // An address as a 129-bit number: the family first, so IPv4 sorts first.
  struct Key {
    std::uint8_t family = 0;  // 4 or 6
    std::uint64_t hi = 0, lo = 0;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  struct Range {
    Key from, to;
  };
  static Key ToKey(const netip::Addr& a);
  static netip::Addr FromKey(const Key& k);

  // The merged ranges of one family as numbers: the starts, the ends, and
  // every 16th start apart, small enough to stay in the processor's cache,
  // so that a search reads one line of the large arrays.
  template <class U>
  struct Ranges {
    std::vector<U> from, to, sample;
    bool Empty() const { return from.empty(); }
    void Reserve(std::size_t n) {
      from.reserve(n);
      to.reserve(n);
      sample.reserve((n + kSampleEvery - 1) / kSampleEvery);
    }
    void Add(U a, U b) {
      if (from.size() % kSampleEvery == 0) sample.push_back(a);
      from.push_back(a);
      to.push_back(b);
    }
    bool Contains(U x) const;
    std::size_t MemoryBytes() const { return (from.capacity() + to.capacity() + sample.capacity()) * sizeof(U); }
  };
  static constexpr std::size_t kSampleEvery = 16;
  using U128 = unsigned __int128;
  static U128 Wide(const Key& k) { return (static_cast<U128>(k.hi) << 64) | k.lo; }
  static Key WideKey(U128 v, std::uint8_t family);
  // The merged ranges, then those added since.
  std::vector<Range> AllRanges() const;

  std::vector<Range> rr_;  // added since the last Merge
  Ranges<std::uint32_t> v4_;
  Ranges<U128> v6_;
};

}  // namespace harlix::component::cidr
