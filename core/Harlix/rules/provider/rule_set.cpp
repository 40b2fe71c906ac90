#include "Harlix/rules/provider/rule_set.h"

#include <atomic>

#include "Harlix/rules/parser.h"
#include "Harlix/rules/provider/provider.h"

namespace harlix::rules::provider {
namespace {

std::atomic<constant::provider::Tunnel*> provider_tunnel{nullptr};

constant::provider::RuleProviderPtr Lookup(const std::string& name) {
  auto* tunnel = GetTunnel();
  return tunnel ? tunnel->FindRuleProvider(name) : nullptr;
}

// Puts the source side of a record in the destination's place for as long
// as it lives.
class SwapSides {
 public:
  explicit SwapSides(constant::Metadata& m) : m_(m) { m_.SwapSrcDst(); }
  ~SwapSides() { m_.SwapSrcDst(); }
  SwapSides(const SwapSides&) = delete;
  SwapSides& operator=(const SwapSides&) = delete;

 private:
  constant::Metadata& m_;
};

class RuleSet final : public common::Base, public constant::DomainMatcher, public constant::IpMatcher {
 public:
  RuleSet(std::string_view name, std::string_view adapter, common::AddressOptions options)
      : name_(name), adapter_(adapter), is_src_(options.source), no_resolve_ip_(options.no_resolve) {}

  const std::string& Adapter() const override { return adapter_; }
  const std::string& Payload() const override { return name_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kRuleSet; }
  std::vector<std::string> ProviderNames() const override { return {name_}; }

  Task<std::pair<bool, std::string>> Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) override {
    const auto provider = Lookup(name_);
    if (!provider) co_return std::pair<bool, std::string>{false, adapter_};
    bool hit = false;
    if (is_src_) {
      const constant::RuleMatchHelper source_helper{nullptr, helper.FindProcess};
      SwapSides swap(m);
      hit = co_await provider->Match(m, source_helper);
    } else if (no_resolve_ip_) {
      const constant::RuleMatchHelper no_resolve{nullptr, helper.FindProcess};
      hit = co_await provider->Match(m, no_resolve);
    } else {
      hit = co_await provider->Match(m, helper);
    }
    co_return std::pair<bool, std::string>{hit, adapter_};
  }

  // The provider answers at once unless it would await (resolution, or a
  // classical rule that awaits).
  std::optional<bool> HitNow(const constant::Metadata& m) const override {
    const auto provider = Lookup(name_);
    if (!provider) return false;
    return provider->HitNow(m, is_src_, no_resolve_ip_);
  }

  bool MatchDomain(std::string_view domain) const override {
    constant::Metadata m;
    m.host = std::string(domain);
    return MatchNow(m);
  }
  bool MatchIp(const netip::Addr& ip) const override {
    constant::Metadata m;
    m.dst_ip = ip;
    return MatchNow(m);
  }

 private:
  bool MatchNow(const constant::Metadata& m) const {
    const auto provider = std::dynamic_pointer_cast<RuleProviderBase>(Lookup(name_));
    if (!provider) return false;
    const ConstStrategyPtr strategy = provider->CurrentStrategy();
    return strategy && strategy->MatchNow(m);
  }

  const std::string name_;
  const std::string adapter_;
  const bool is_src_;
  const bool no_resolve_ip_;
};

}  // namespace

void SetTunnel(constant::provider::Tunnel* tunnel) {
  provider_tunnel.store(tunnel, std::memory_order_release);
  SetRuleSetFactory(NewRuleSet);
}

constant::provider::Tunnel* GetTunnel() { return provider_tunnel.load(std::memory_order_acquire); }

Result<constant::RulePtr> NewRuleSet(std::string_view name, std::string_view adapter, common::AddressOptions options) {
  return std::make_shared<RuleSet>(name, adapter, options);
}

}  // namespace harlix::rules::provider
