/*
 * Tests a connection's host name against a payload that is prepared once, when the rule is built.
 * The factories normalise or compile the payload, and PlainRule then passes each record to the Hit
 * of the kind. Exact, suffix and keyword rules share one template that takes its text test as a
 * parameter.
 */
#include "Harlix/rules/common/domain.h"

#include "Harlix/component/wildcard/wildcard.h"
#include "Harlix/rules/common/text.h"

namespace harlix::rules::common {
namespace {

// Lower-casing comes first because Punycode encodes capital and small non-ASCII letters
// differently.
std::string Normalise(std::string_view payload) { return ToASCII(ToLowerUnicode(payload)); }

// A host test on the rule host (sniffed, else Host) against the payload.
template <bool (*Test)(std::string_view, std::string_view)>
class HostRule final : public PlainRule {
 public:
  using PlainRule::PlainRule;
  bool Hit(const constant::Metadata& m) const override { return Test(m.RuleHost(), Payload()); }
};

class DomainRegex final : public PlainRule {
 public:
  // The base is initialised before the member, so regex.String() is read before regex is moved
  // away.
  DomainRegex(Regex regex, std::string_view adapter)
      : PlainRule(RuleType::kDomainRegex, regex.String(), std::string(adapter)), regex_(std::move(regex)) {}
  bool Hit(const constant::Metadata& m) const override {
    const std::string& host = m.RuleHost();
    return !host.empty() && regex_.MatchString(host);  // no host never hits, even for ".*"
  }

 private:
  const Regex regex_;
};

class DomainWildcard final : public PlainRule {
 public:
  using PlainRule::PlainRule;
  bool Hit(const constant::Metadata& m) const override {
    // The pattern is already lower-case; folding covers capitals in the host.
    return component::wildcard::Match(Payload(), m.host, /*fold_case=*/true);
  }
};

}  // namespace

RulePtr NewDomain(std::string_view domain, std::string_view adapter) {
  return std::make_shared<HostRule<HostEquals>>(RuleType::kDomain, Normalise(domain), std::string(adapter));
}

RulePtr NewDomainSuffix(std::string_view suffix, std::string_view adapter) {
  return std::make_shared<HostRule<HostHasSuffix>>(RuleType::kDomainSuffix, Normalise(suffix), std::string(adapter));
}

RulePtr NewDomainKeyword(std::string_view keyword, std::string_view adapter) {
  return std::make_shared<HostRule<HostContains>>(RuleType::kDomainKeyword, Normalise(keyword), std::string(adapter));
}

Result<RulePtr> NewDomainRegex(std::string_view regex, std::string_view adapter) {
  // Compiling here refuses a bad expression when the rule is built, not while traffic is matched.
  auto compiled = Regex::Compile(regex);
  if (!compiled) return Fail(compiled.error());
  return std::make_shared<DomainRegex>(std::move(*compiled), adapter);
}

RulePtr NewDomainWildcard(std::string_view pattern, std::string_view adapter) {
  return std::make_shared<DomainWildcard>(RuleType::kDomainWildcard, ToLowerUnicode(pattern), std::string(adapter));
}

}  // namespace harlix::rules::common
