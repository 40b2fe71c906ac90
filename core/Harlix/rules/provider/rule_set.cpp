#include "Harlix/rules/provider/rule_set.h"

#include <array>
#include <atomic>
#include <cstdint>

#include "Harlix/rules/parser.h"
#include "Harlix/rules/provider/provider.h"

namespace harlix::rules::provider {
namespace {

// A thread's provider of a few RULE-SET rules, with the tunnel's provider
// version it was found at: the walk's immediate answer reads it without the
// live sets' lock, a search by name or a count change until the tunnel
// publishes anew. Rules are told apart by an id never reused.
struct CachedProvider {
  std::uint64_t rule = 0;
  const constant::provider::Tunnel* tunnel = nullptr;
  std::uint64_t version = 0;
  constant::provider::RuleProviderPtr provider;
  bool classical = false;
};
constexpr std::size_t kCachedProviders = 8;
thread_local std::array<CachedProvider, kCachedProviders> cached_providers;
std::atomic<std::uint64_t> next_rule_id{1};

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
  RuleSet(constant::provider::Tunnel* tunnel, std::string_view name, std::string_view adapter,
          common::AddressOptions options)
      : tunnel_(tunnel), name_(name), adapter_(adapter), is_src_(options.source), no_resolve_ip_(options.no_resolve) {}

  const std::string& Adapter() const override { return adapter_; }
  const std::string& Payload() const override { return name_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kRuleSet; }
  std::vector<std::string> ProviderNames() const override { return {name_}; }

  Task<std::pair<bool, std::string>> Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) override {
    const auto provider = Lookup();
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
    auto* const tunnel = tunnel_;
    if (!tunnel) return false;
    const std::uint64_t version = tunnel->RuleProvidersVersion();
    if (version == 0) {
      const auto provider = tunnel->FindRuleProvider(name_);
      if (!provider) return false;
      return provider->HitNow(m, is_src_, no_resolve_ip_);
    }
    CachedProvider& slot = cached_providers[id_ % kCachedProviders];
    if (slot.rule != id_ || slot.tunnel != tunnel || slot.version != version) {
      slot.provider = tunnel->FindRuleProvider(name_);
      slot.rule = id_;
      slot.tunnel = tunnel;
      slot.version = version;
      slot.classical = slot.provider && slot.provider->Behavior() == constant::provider::RuleBehavior::kClassical;
    }
    if (!slot.provider) return false;
    // A classical provider's rules may be RULE-SET rules whose lookups
    // replace this slot, so it answers from a copy of its own.
    if (slot.classical) {
      const auto provider = slot.provider;
      return provider->HitNow(m, is_src_, no_resolve_ip_);
    }
    return slot.provider->HitNow(m, is_src_, no_resolve_ip_);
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
  constant::provider::RuleProviderPtr Lookup() const { return tunnel_ ? tunnel_->FindRuleProvider(name_) : nullptr; }

  bool MatchNow(const constant::Metadata& m) const {
    const auto provider = std::dynamic_pointer_cast<RuleProviderBase>(Lookup());
    if (!provider) return false;
    const ConstStrategyPtr strategy = provider->CurrentStrategy();
    return strategy && strategy->MatchNow(m);
  }

  constant::provider::Tunnel* const tunnel_;
  const std::string name_;
  const std::string adapter_;
  const bool is_src_;
  const bool no_resolve_ip_;
  const std::uint64_t id_ = next_rule_id.fetch_add(1, std::memory_order_relaxed);
};

}  // namespace

constant::provider::Tunnel* GetTunnel() { return constant::Services()->provider_tunnel; }

Result<constant::RulePtr> NewRuleSet(constant::provider::Tunnel* tunnel, std::string_view name,
                                     std::string_view adapter, common::AddressOptions options) {
  return std::make_shared<RuleSet>(tunnel, name, adapter, options);
}

decltype(constant::EngineServices::make_rule_set) RuleSetMaker(constant::provider::Tunnel* tunnel) {
  return [tunnel](std::string_view name, std::string_view adapter, common::AddressOptions options) {
    return NewRuleSet(tunnel, name, adapter, options);
  };
}

}  // namespace harlix::rules::provider
