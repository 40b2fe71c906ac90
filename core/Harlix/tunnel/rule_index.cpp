#include "Harlix/tunnel/rule_index.h"

#include <algorithm>
#include <optional>

namespace harlix::tunnel {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

bool IsIndexedDomain(const constant::RulePtr& rule) {
  const auto type = rule->RuleType();
  return type == constant::RuleType::kDomain || type == constant::RuleType::kDomainSuffix;
}

// A rule that reads only the host and answers at once, tested one by one
// inside a domain run.
bool IsLooseDomain(const constant::RulePtr& rule) {
  const auto type = rule->RuleType();
  return type == constant::RuleType::kDomainKeyword || type == constant::RuleType::kDomainRegex ||
         type == constant::RuleType::kDomainWildcard;
}

bool IsDomain(const constant::RulePtr& rule) { return IsIndexedDomain(rule) || IsLooseDomain(rule); }

// The prefix test of an address rule that an index can stand for.
std::optional<constant::Rule::PrefixTest> AddressTest(const constant::RulePtr& rule) {
  auto test = rule->AddressPrefix();
  if (!test || !test->prefix.IsValid()) return std::nullopt;
  return test;
}

bool SameAddressRead(const constant::Rule::PrefixTest& a, const constant::Rule::PrefixTest& b) {
  return a.source == b.source && a.resolves == b.resolves;
}

std::size_t Find(const RuleIndex::Table& table, std::string_view key) {
  const auto it = table.find(key);
  return it == table.end() ? kNone : it->second;
}

// The first `bits` bits of the address's bytes, the rest cleared.
std::string_view MaskedBytes(const netip::Addr& ip, int bits, std::uint8_t (&out)[16]) {
  const int bytes = ip.BitLen() / 8;
  std::copy_n(ip.data(), bytes, out);
  for (int i = bits / 8; i < bytes; ++i) {
    const int keep = i == bits / 8 ? bits % 8 : 0;
    out[i] &= static_cast<std::uint8_t>(0xff00 >> keep);
  }
  return {reinterpret_cast<const char*>(out), static_cast<std::size_t>(bytes)};
}

void AddPrefix(RuleIndex::Run& run, const netip::Prefix& prefix, std::uint32_t at) {
  const int bit_len = prefix.addr().BitLen();
  auto it = std::find_if(run.prefixes.begin(), run.prefixes.end(),
                         [&](const RuleIndex::Prefixes& p) { return p.bit_len == bit_len && p.bits == prefix.bits(); });
  if (it == run.prefixes.end()) {
    run.prefixes.push_back({bit_len, prefix.bits(), {}});
    it = run.prefixes.end() - 1;
  }
  std::uint8_t bytes[16];
  // emplace keeps the first position of a prefix given twice.
  it->first.emplace(std::string(MaskedBytes(prefix.addr(), prefix.bits(), bytes)), at);
}

}  // namespace

RuleIndex::RuleIndex(const std::vector<constant::RulePtr>& rules) : starts_(rules.size(), -1) {
  for (std::size_t i = 0; i < rules.size();) {
    std::size_t end = i;
    const bool domains = IsDomain(rules[i]);
    const auto first_test = AddressTest(rules[i]);
    std::size_t indexed = 0;
    if (domains) {
      for (; end < rules.size() && IsDomain(rules[end]); ++end) indexed += IsIndexedDomain(rules[end]);
    } else if (first_test) {
      for (; end < rules.size(); ++end) {
        const auto test = AddressTest(rules[end]);
        if (!test || !SameAddressRead(*test, *first_test)) break;
      }
      indexed = end - i;
    }
    if (indexed < kMinRun) {
      i = std::max(end, i + 1);
      continue;
    }
    Run run;
    run.begin = i;
    run.end = end;
    run.domains = domains;
    for (std::size_t at = i; at < end; ++at) {
      const auto pos = static_cast<std::uint32_t>(at);
      if (domains && !IsIndexedDomain(rules[at])) {
        run.loose.push_back(pos);
      } else if (domains) {
        auto& table = rules[at]->RuleType() == constant::RuleType::kDomain ? run.exact : run.suffixes;
        table.emplace(rules[at]->Payload(), pos);
      } else {
        AddPrefix(run, AddressTest(rules[at])->prefix, pos);
      }
    }
    if (!domains) {
      run.source = first_test->source;
      run.resolves = first_test->resolves;
    }
    starts_[i] = static_cast<int>(runs_.size());
    runs_.push_back(std::move(run));
    i = end;
  }
}

std::size_t RuleIndex::FirstDomain(const Run& run, std::string_view host) {
  // A suffix rule hits the host itself and every tail that follows a dot
  // (the empty tail after a final dot included): look each of them up.
  std::size_t best = std::min(Find(run.exact, host), Find(run.suffixes, host));
  for (std::size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
    best = std::min(best, Find(run.suffixes, host.substr(dot + 1)));
  }
  return std::min(best, run.end);
}

std::size_t RuleIndex::FirstAddress(const Run& run, const netip::Addr& ip) {
  // As the rules compare: the address without its zone, in its own family.
  const netip::Addr plain = ip.WithZone("");
  if (!plain.IsValid()) return run.end;
  std::size_t best = kNone;
  std::uint8_t bytes[16];
  for (const Prefixes& p : run.prefixes) {
    if (p.bit_len != plain.BitLen()) continue;
    best = std::min(best, Find(p.first, MaskedBytes(plain, p.bits, bytes)));
  }
  return std::min(best, run.end);
}

}  // namespace harlix::tunnel
