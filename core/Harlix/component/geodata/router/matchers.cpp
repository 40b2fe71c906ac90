/*
 * Turns decoded list records into matchers for host names and addresses. Two builders take the
 * same domain records: one puts names into a trie-based set and tries keywords and expressions one
 * by one, the other puts all four kinds into a single MphMatcherGroup. The address builder
 * collects ranges in a set and merges it. A matcher does not change once built, and the Not
 * wrappers invert the answer of another one but keep its count.
 */
#include "Harlix/component/geodata/router/matchers.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/utils/ascii.h"
#include "Harlix/component/cidr/ipcidr_set.h"
#include "Harlix/component/geodata/strmatcher/mph_matcher.h"
#include "Harlix/component/trie/domain.h"
#include "Harlix/component/trie/domain_set.h"

namespace harlix::component::geodata::router {
namespace {

namespace sm = strmatcher;

// The pattern kind of a record type; none for an unknown type number.
std::optional<sm::Type> PatternType(int type) {
  // An unknown number is left to the caller: NewSuccinctMatcherGroup skips the record, while
  // NewMphMatcherGroup fails.
  switch (type) {
    case Domain_Type_Plain:
      return sm::Type::kKeyword;
    case Domain_Type_Regex:
      return sm::Type::kRegexp;
    case Domain_Type_RootDomain:
      return sm::Type::kDomain;
    case Domain_Type_Full:
      return sm::Type::kFull;
    default:
      return std::nullopt;
  }
}

class SuccinctDomainMatcher final : public DomainMatcher {
 public:
  SuccinctDomainMatcher(trie::DomainSetPtr set, std::vector<sm::MatcherPtr> others, int count)
      : set_(std::move(set)), other_matchers_(std::move(others)), count_(count) {}
  bool ApplyDomain(std::string_view name) const override {
    // The set goes first because it answers for all names in one lookup, while the patterns after
    // it are tried in turn until one matches.
    if (set_ && set_->Has(name)) return true;
    return std::any_of(other_matchers_.begin(), other_matchers_.end(),
                       [&](const sm::MatcherPtr& m) { return m->Match(name); });
  }
  int Count() const override { return count_; }

 private:
  const trie::DomainSetPtr set_;  // null when no record went into it
  const std::vector<sm::MatcherPtr> other_matchers_;
  const int count_;
};

class MphDomainMatcher final : public DomainMatcher {
 public:
  MphDomainMatcher(sm::MphMatcherGroup group, int count) : matchers_(std::move(group)), count_(count) {}
  bool ApplyDomain(std::string_view name) const override {
    // Host names mostly arrive in lower case already: no copy then.
    if (std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      return matchers_.Match(name).has_value();
    }
    return matchers_.Match(common::utils::AsciiLower(name)).has_value();
  }
  int Count() const override { return count_; }

 private:
  const sm::MphMatcherGroup matchers_;
  const int count_;
};

class NotDomainMatcher final : public DomainMatcher {
 public:
  explicit NotDomainMatcher(DomainMatcherPtr inner) : inner_(std::move(inner)) {}
  // An inner matcher that matches nothing, such as one built from no records, turns into one that
  // matches every name.
  bool ApplyDomain(std::string_view name) const override { return !inner_->ApplyDomain(name); }
  int Count() const override { return inner_->Count(); }

 private:
  const DomainMatcherPtr inner_;
};

class GeoIPMatcher final : public IPMatcher {
 public:
  GeoIPMatcher(cidr::IpCidrSet set, int count) : cidr_set_(std::move(set)), count_(count) {}
  int Count() const override { return count_; }
  bool Match(const netip::Addr& ip) const override { return cidr_set_.MatchIp(ip); }

 private:
  const cidr::IpCidrSet cidr_set_;
  const int count_;
};

class NotIPMatcher final : public IPMatcher {
 public:
  explicit NotIPMatcher(IPMatcherPtr inner) : inner_(std::move(inner)) {}
  int Count() const override { return inner_->Count(); }
  bool Match(const netip::Addr& ip) const override { return !inner_->Match(ip); }

 private:
  const IPMatcherPtr inner_;
};

// `ip` must hold 4 or 16 bytes. Any size other than 4 is copied into a 16-byte array unchecked, so
// a longer string would write past its end.
netip::Addr AddrOf(const std::string& ip) {
  if (ip.size() == 4) {
    std::array<std::uint8_t, 4> b;
    std::copy(ip.begin(), ip.end(), b.begin());
    return netip::Addr::From4(b);
  }
  std::array<std::uint8_t, 16> b;
  std::copy(ip.begin(), ip.end(), b.begin());
  return netip::Addr::From16(b);
}

}  // namespace

Result<DomainMatcherPtr> NewSuccinctMatcherGroup(std::span<const Domain> domains) {
  trie::DomainTrie<trie::Empty> t;
  std::vector<sm::MatcherPtr> others;
  for (const Domain& d : domains) {
    const auto type = PatternType(d.type());
    // A skipped record still counts in Count(), which reports the number of records given, not of
    // patterns in use.
    if (!type) continue;
    switch (*type) {
      case sm::Type::kKeyword:
      case sm::Type::kRegexp: {
        auto m = sm::New(*type, d.value());
        if (!m) return Fail(m.error());
        others.push_back(std::move(*m));
        break;
      }
      case sm::Type::kDomain:
      case sm::Type::kFull: {
        // The "+." prefix keeps the two kinds apart in the one trie: "example.cn" goes in as
        // "+.example.cn" for a domain record and unchanged for a full name.
        const std::string pattern = *type == sm::Type::kDomain ? "+." + d.value() : d.value();
        // One refused name fails the whole group; no partly filled matcher is returned.
        if (Error err = t.Insert(pattern, trie::Empty{})) return Fail(err);
        break;
      }
    }
  }
  return std::make_shared<SuccinctDomainMatcher>(trie::NewDomainSet(t), std::move(others),
                                                 static_cast<int>(domains.size()));
}

Result<DomainMatcherPtr> NewMphMatcherGroup(std::span<const Domain> domains) {
  sm::MphMatcherGroup g;
  for (const Domain& d : domains) {
    const auto type = PatternType(d.type());
    if (!type) return Fail(Errorf("unsupported domain type %v", static_cast<int>(d.type())));
    // Keywords and expressions are not host names, so the length check does not apply to them.
    if (*type == sm::Type::kDomain || *type == sm::Type::kFull) {
      if (Error err = trie::CheckDomainLength(d.value())) return Fail(err);
    }
    // The id is checked only for failure; ApplyDomain asks whether some pattern matched, not which
    // one.
    if (auto id = g.AddPattern(d.value(), *type); !id) return Fail(id.error());
  }
  // Build has to follow the last AddPattern and come before the move, since the matcher holds the
  // group as const.
  if (Error err = g.Build()) return Fail(err);
  return std::make_shared<MphDomainMatcher>(std::move(g), static_cast<int>(domains.size()));
}

Result<IPMatcherPtr> NewGeoIPMatcher(std::span<const CIDR> cidrs) {
  cidr::IpCidrSet set;
  for (const CIDR& c : cidrs) {
    const std::string& ip = c.ip();
    // This check is what AddrOf relies on, so it must stay ahead of the call below.
    if (ip.size() != 4 && ip.size() != 16) return Fail(Errorf("error when loading GeoIP: invalid IP: %s", ip));
    // A prefix beyond the address width is refused by the set; clamp the
    // 32-bit field first so that it cannot wrap into a valid width.
    const int bits = static_cast<int>(std::min<std::uint32_t>(c.prefix(), 255));
    // A prefix field of 4294967295 would turn into -1 as an int; clamped it arrives as 255, wider
    // than both 32 and 128, and the load fails.
    if (Error err = set.AddIpCidr(netip::Prefix(AddrOf(ip), bits))) {
      return Fail(Errorf("error when loading GeoIP: %w", err));
    }
  }
  // Merged once after all ranges are in, because the set is const inside the matcher and can take
  // no more work there.
  if (Error err = set.Merge()) return Fail(err);
  return std::make_shared<GeoIPMatcher>(std::move(set), static_cast<int>(cidrs.size()));
}

DomainMatcherPtr NewNotDomainMatcherGroup(DomainMatcherPtr inner) {
  // The wrapper shares ownership of `inner`, which must not be null: both of its methods call
  // through it unchecked.
  return std::make_shared<NotDomainMatcher>(std::move(inner));
}

IPMatcherPtr NewNotIpMatcherGroup(IPMatcherPtr inner) { return std::make_shared<NotIPMatcher>(std::move(inner)); }

}  // namespace harlix::component::geodata::router
