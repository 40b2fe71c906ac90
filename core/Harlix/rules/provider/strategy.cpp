/*
 * Turns a provider's entries into something that can be matched, in one of three ways picked by
 * NewStrategy. Text entries pass through Insert into a building structure and FinishInsert makes
 * it ready for lookups; binary content skips both, as FromVrs installs a finished set. Match is
 * the full answer and may await, MatchNow answers from the record as it stands, and HitNow says up
 * front whether awaiting can be left out. No lock guards the members, so filling must be over
 * before matching starts.
 */
#include "Harlix/rules/provider/strategy.h"

#include "Harlix/component/trie/domain_set.h"
#include "Harlix/log/log.h"
#include "Harlix/rules/common/payload.h"
#include "Harlix/rules/provider/vrs.h"

namespace harlix::rules::provider {
namespace {

using component::cidr::IpCidrSet;
using component::trie::DomainSetPtr;
using component::trie::DomainTrie;
using component::trie::Empty;

class DomainStrategy final : public Strategy {
 public:
  RuleBehavior Behavior() const override { return RuleBehavior::kDomain; }
  int Count() const override { return count_; }
  void Reset() override {
    domain_trie_ = std::make_unique<DomainTrie<Empty>>();
    domain_set_ = nullptr;
    count_ = 0;
  }
  void Insert(std::string_view entry) override {
    if (!domain_trie_) domain_trie_ = std::make_unique<DomainTrie<Empty>>();
    if (entry.find('/') != std::string_view::npos || domain_trie_->Insert(entry, Empty{})) {
      log::Warnln("invalid domain:[%s]", component::trie::ShortenForMessage(entry));
      return;
    }
    ++count_;
  }
  void FinishInsert() override {
    // Without a trie, as after FromVrs, the existing set is left in place.
    if (domain_trie_) domain_set_ = component::trie::NewDomainSet(*domain_trie_);
    domain_trie_.reset();  // the compact set is all that is kept
  }
  Task<bool> Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) const override {
    co_return MatchNow(metadata);
  }
  bool MatchNow(const constant::Metadata& metadata) const override {
    // The set is null from Reset until FinishInsert, and a null set matches nothing.
    return domain_set_ && domain_set_->Has(metadata.RuleHost());
  }
  // The host is the same on either side.
  std::optional<bool> HitNow(const constant::Metadata& metadata, bool, bool) const override {
    return MatchNow(metadata);
  }
  bool VrsCapable() const override { return true; }
  Error FromVrs(VrsReader& reader, std::int64_t count) override {
    auto set = ReadDomainSetBody(reader);
    if (!set) return set.error();
    // Set and count change only once the body has been read whole; a failed read leaves the
    // earlier ones standing.
    domain_set_ = std::move(*set);
    // The number comes from the caller, since the stored set is not counted here.
    count_ = static_cast<int>(count);
    return {};
  }

 private:
  int count_ = 0;
  std::unique_ptr<DomainTrie<Empty>> domain_trie_;
  DomainSetPtr domain_set_;
};

class IpcidrStrategy final : public Strategy {
 public:
  RuleBehavior Behavior() const override { return RuleBehavior::kIPCIDR; }
  int Count() const override { return count_; }
  void Reset() override {
    cidr_set_ = std::make_shared<IpCidrSet>();
    count_ = 0;
  }
  void Insert(std::string_view entry) override {
    if (!cidr_set_) cidr_set_ = std::make_shared<IpCidrSet>();
    if (cidr_set_->AddIpCidrForString(entry)) {
      log::Warnln("invalid Ipcidr:[%s]", entry);
      return;
    }
    ++count_;
  }
  void FinishInsert() override {
    // Added ranges may overlap or be out of order; merging has to come before the first lookup.
    if (cidr_set_) (void)cidr_set_->Merge();  // cannot fail for ranges added from prefixes
  }
  Task<bool> Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override {
    // Resolution is asked for before the set is looked at, even for an empty set.
    if (helper.ResolveIP) co_await helper.ResolveIP();
    // The destination address is read only after the await, so one filled in by resolution is
    // seen.
    co_return MatchNow(metadata);
  }
  bool MatchNow(const constant::Metadata& metadata) const override {
    return cidr_set_ && cidr_set_->MatchIp(metadata.dst_ip);
  }
  // At once unless Match would have the host resolved first.
  std::optional<bool> HitNow(const constant::Metadata& metadata, bool source, bool no_resolve) const override {
    // The source test comes first because a source address never waits for resolution.
    if (source) return cidr_set_ && cidr_set_->MatchIp(metadata.src_ip);
    // With host "example.com", no valid destination address and no_resolve false, the answer is
    // none and the caller has to use Match. With no_resolve true the same record is tested at
    // once.
    if (!no_resolve && !metadata.host.empty() && !metadata.dst_ip.IsValid()) return std::nullopt;
    return MatchNow(metadata);
  }
  bool VrsCapable() const override { return true; }
  Error FromVrs(VrsReader& reader, std::int64_t count) override {
    auto set = ReadIpCidrSetBody(reader);
    if (!set) return set.error();
    cidr_set_ = std::move(*set);
    count_ = static_cast<int>(count);
    return {};
  }
  // The pointer is borrowed: it may be null, and it is good only while this strategy holds the
  // set.
  const IpCidrSet* Set() const { return cidr_set_.get(); }

 private:
  int count_ = 0;
  std::shared_ptr<IpCidrSet> cidr_set_;
};

// Keeps parsed rules in entry order and matches when one of them does, so later rules are not
// asked after a hit.
class ClassicalStrategy final : public Strategy {
 public:
  explicit ClassicalStrategy(common::ParseRuleFunc parse) : parse_(std::move(parse)) {}
  RuleBehavior Behavior() const override { return RuleBehavior::kClassical; }
  int Count() const override { return count_; }
  void Reset() override {
    rules_.clear();
    count_ = 0;
  }
  void Insert(std::string_view entry) override {
    const common::RulePayload line = common::ParseRulePayload(entry, false);
    // The lambda is called on the spot so that a refused type, an absent parser and a parse error
    // all end in the one warning below, with nothing added.
    Result<constant::RulePtr> rule = [&]() -> Result<constant::RulePtr> {
      if (line.rule_type == "MATCH" || line.rule_type == "RULE-SET" || line.rule_type == "SUB-RULE") {
        return Fail(Errorf("unsupported rule type on classical rule-set: %s", line.rule_type));
      }
      if (!parse_) return Fail(Error::New("no rule parser"));
      return parse_(line.rule_type, line.payload, "", line.params, nullptr);
    }();
    if (!rule) {
      log::Warnln("parse classical rule [%s] error: %s", entry, rule.error().Text());
      return;
    }
    rules_.push_back(std::move(*rule));
    ++count_;
  }
  void FinishInsert() override {}
  Task<bool> Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override {
    for (const auto& rule : rules_) {
      // Only the first member of the rule's answer, the hit itself, counts here.
      if ((co_await rule->Match(metadata, helper)).first) co_return true;
    }
    co_return false;
  }
  // Rule by rule while each answers at once. A source-side set reads a
  // swapped record, which Match makes.
  std::optional<bool> HitNow(const constant::Metadata& metadata, bool source, bool) const override {
    if (source) return std::nullopt;
    for (const auto& rule : rules_) {
      const std::optional<bool> hit = rule->HitNow(metadata);
      // Only a plain "no" moves on to the next rule. Answers no, none, yes give none, because the
      // second rule might match once awaited; no, yes, none give true, as the third is never
      // asked.
      if (!hit || *hit) return hit;
    }
    return false;
  }
  bool MatchNow(const constant::Metadata& metadata) const override {
    for (const auto& rule : rules_) {
      // Rules that are not PlainRule are passed over, so false here can also mean that such a rule
      // was not asked.
      const auto* plain = dynamic_cast<const common::PlainRule*>(rule.get());
      if (plain && plain->Hit(metadata)) return true;
    }
    return false;
  }

 private:
  std::vector<constant::RulePtr> rules_;
  int count_ = 0;
  common::ParseRuleFunc parse_;
};

}  // namespace

// The default for a strategy without a binary form; ClassicalStrategy inherits it.
Error Strategy::FromVrs(VrsReader&, std::int64_t) { return Error::New("invalid format", ErrorKind::kInvalid); }

// The parser is used by classical sets alone. A behaviour outside the three cases gives null, so
// callers have to check the result.
StrategyPtr NewStrategy(RuleBehavior behavior, const common::ParseRuleFunc& parse) {
  switch (behavior.value) {
    case RuleBehavior::kDomain:
      return std::make_shared<DomainStrategy>();
    case RuleBehavior::kIPCIDR:
      return std::make_shared<IpcidrStrategy>();
    case RuleBehavior::kClassical:
      return std::make_shared<ClassicalStrategy>(parse);
  }
  return nullptr;
}

// Another kind of strategy, or an ipcidr one that has no set yet, gives an empty list instead of
// an error.
std::vector<component::cidr::IpRange> ToIpCidr(const Strategy& strategy) {
  const auto* s = dynamic_cast<const IpcidrStrategy*>(&strategy);
  return s && s->Set() ? s->Set()->ToIpCidr() : std::vector<component::cidr::IpRange>{};
}

}  // namespace harlix::rules::provider
