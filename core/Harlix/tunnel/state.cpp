#include "Harlix/tunnel/state.h"

#include <atomic>
#include <mutex>

#include "Harlix/common/atomic/spread_slot.h"
#include "Harlix/component/settings/settings.h"

namespace harlix::tunnel {
namespace {

struct State {
  // Read by every worker on each connection, through lanes of each thread's
  // own; a publication empties the lanes, so no worker keeps the proxies of
  // an old configuration alive.
  common::atomic::SpreadSlot<const LiveSets> live{std::make_shared<const LiveSets>()};
  // Setters copy the current snapshot, change it and publish the copy; this
  // lock keeps two setters from losing each other's change.
  std::mutex writers;
  std::atomic<int> status{mode::TunnelStatus::kSuspend};
  // Raised after each publication, so a reader that saw a number finds the
  // snapshot of that number or a newer one.
  std::atomic<std::uint64_t> version{1};
};

State& S() {
  static State* state = new State;  // lives for the whole process
  return *state;
}

template <class F>
void Publish(F change) {
  State& s = S();
  std::lock_guard lk(s.writers);
  auto next = std::make_shared<LiveSets>(*s.live.load());
  change(*next);
  s.live.store(std::move(next));
  s.version.fetch_add(1, std::memory_order_release);
}

class ProviderView final : public constant::provider::Tunnel {
 public:
  std::map<std::string, constant::provider::ProxyProviderPtr> Providers() const override { return tunnel::Providers(); }
  std::map<std::string, constant::provider::RuleProviderPtr> RuleProviders() const override {
    return RuleProvidersMap();
  }
  constant::provider::RuleProviderPtr FindRuleProvider(const std::string& name) const override {
    const LiveSetsPtr live = Live();
    const auto it = live->rule_providers.find(name);
    return it == live->rule_providers.end() ? nullptr : it->second;
  }
  std::uint64_t RuleProvidersVersion() const override { return S().version.load(std::memory_order_acquire); }
  common::utils::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback() override { return callback_; }

 private:
  common::utils::Callback<constant::provider::RuleProviderPtr> callback_;
};

}  // namespace

LiveSetsPtr Live() { return S().live.load(); }

void UpdateRules(RuleList rules, SubRuleSets sub_rules, RuleProviders rule_providers) {
  // Indexed before publication: the walk never builds one.
  auto index = std::make_shared<const RuleIndex>(rules);
  std::map<std::string, std::shared_ptr<const RuleIndex>> sub_indexes;
  for (const auto& [name, list] : sub_rules) sub_indexes.emplace(name, std::make_shared<const RuleIndex>(list));
  Publish([&](LiveSets& l) {
    l.rules = std::move(rules);
    l.sub_rules = std::move(sub_rules);
    l.rule_index = std::move(index);
    l.sub_rule_indexes = std::move(sub_indexes);
    l.rule_providers = std::move(rule_providers);
  });
}

void UpdateProxies(ProxyTable proxies, ProxyProviders providers) {
  Publish([&](LiveSets& l) {
    l.proxies = std::move(proxies);
    l.providers = std::move(providers);
  });
}

void UpdateSniffer(constant::sniffer::DispatcherPtr dispatcher) {
  const bool enable = dispatcher && dispatcher->Enable();
  Publish([&](LiveSets& l) { l.dispatcher = std::move(dispatcher); });
  component::settings::Engine().SetSniffing(enable);
}

constant::ProxyPtr LookupLiveProxy(const std::string& name) {
  const LiveSetsPtr live = S().live.load();
  auto it = live->proxies.find(name);
  return it == live->proxies.end() ? nullptr : it->second;
}

mode::TunnelMode Mode() { return component::settings::Current()->Mode; }
component::process::FindProcessMode FindProcessMode() { return component::settings::Current()->FindProcessMode; }

void OnSuspend() { S().status.store(mode::TunnelStatus::kSuspend); }
void OnInnerLoading() { S().status.store(mode::TunnelStatus::kInner); }
void OnRunning() { S().status.store(mode::TunnelStatus::kRunning); }
mode::TunnelStatus Status() { return mode::TunnelStatus(S().status.load()); }

bool IsSniffing(const LiveSets& live) {
  return live.dispatcher && live.dispatcher->Enable() && component::settings::Current()->Sniffing;
}
bool IsSniffing() { return IsSniffing(*Live()); }

ProxyTablePtr Proxies() {
  LiveSetsPtr live = Live();
  // Shares ownership with the snapshot: the table lives as long as either.
  const ProxyTable* table = &live->proxies;
  return ProxyTablePtr(std::move(live), table);
}

ProxyProviders Providers() { return Live()->providers; }
RuleList Rules() { return Live()->rules; }
RuleProviders RuleProvidersMap() { return Live()->rule_providers; }

ProxyTable ProxiesWithProviders() {
  const LiveSetsPtr live = Live();
  ProxyTable all = live->proxies;
  for (const auto& [name, provider] : live->providers) {
    if (!provider) continue;
    for (const auto& proxy : provider->Proxies()) {
      if (proxy) all[proxy->Name()] = proxy;
    }
  }
  return all;
}

constant::provider::Tunnel& ProviderTunnel() {
  static ProviderView* view = new ProviderView;
  return *view;
}

}  // namespace harlix::tunnel
