// Matchers built from one entry of a list file: a domain matcher over the
// domain rules of a GeoSite entry (succinct or perfect-hash kind), an address
// matcher over the ranges of a GeoIP entry, and their negations. Immutable
// after the build; shared by every rule that asks for the same entry.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/component/geodata/router/records.h"

namespace harlix::component::geodata::router {

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  // Whether the host name belongs to the list. Safe for concurrent callers.
  virtual bool ApplyDomain(std::string_view name) const = 0;
  // The number of records the matcher was built from, skipped ones included.
  virtual int Count() const = 0;
};

class IPMatcher {
 public:
  virtual ~IPMatcher() = default;
  virtual int Count() const = 0;
  // Whether the address lies in the ranges; IPv4 addresses are found only in
  // IPv4 ranges and IPv6 addresses only in IPv6 ranges.
  virtual bool Match(const netip::Addr& ip) const = 0;
};

using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;
using IPMatcherPtr = std::shared_ptr<const IPMatcher>;

// Exact and domain records in a domain trie; keyword and regular-expression
// records tried in order on the name as given. Records of an unknown type are
// skipped (and counted). A regular expression that does not compile, or a
// value the trie refuses ("invalid domain"), fails the build.
Result<DomainMatcherPtr> NewSuccinctMatcherGroup(std::span<const Domain> domains);
// Every record in one perfect-hash group; the name is lower-cased before the
// match. An unknown type fails with "unsupported domain type %v".
Result<DomainMatcherPtr> NewMphMatcherGroup(std::span<const Domain> domains);
// The ranges of the records, merged. A 4-byte address is IPv4, a 16-byte one
// IPv6 (also when IPv4-mapped); other lengths and over-long prefixes fail.
Result<IPMatcherPtr> NewGeoIPMatcher(std::span<const CIDR> cidrs);

DomainMatcherPtr NewNotDomainMatcherGroup(DomainMatcherPtr inner);
IPMatcherPtr NewNotIpMatcherGroup(IPMatcherPtr inner);

}  // namespace harlix::component::geodata::router
