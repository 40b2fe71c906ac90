// IpCidrSet: IPv4 and IPv6 address ranges collected from CIDR prefixes,
// merged once into sorted disjoint ranges and searched by binary search.
// Two phases: additions, then Merge, then lookups only (from any thread).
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
  // Appends a range as given (the binary rule-set reader's ranges are
  // already merged); false when its ends are of different families or out
  // of order.
  bool AddRange(const netip::Addr& from, const netip::Addr& to);
  // Sorts and joins overlapping and touching ranges; IPv4 before IPv6.
  Error Merge();

  bool IsContain(const netip::Addr& ip) const;
  bool IsEmpty() const { return rr_.empty(); }
  bool MatchIp(const netip::Addr& ip) const override { return !IsEmpty() && IsContain(ip); }

  // The ranges in their current order (sorted and disjoint after Merge).
  std::vector<IpRange> ToIpCidr() const;
  std::size_t Size() const { return rr_.size(); }
  std::size_t MemoryBytes() const { return rr_.capacity() * sizeof(Range) + sizeof(*this); }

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

  std::vector<Range> rr_;
};

}  // namespace harlix::component::cidr
