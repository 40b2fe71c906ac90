/*
 * Keeps the routing configuration as an immutable snapshot in a shared slot and replaces it whole
 * on each change. The setters go through Publish, which copies the current snapshot under a lock,
 * lets the setter alter the copy, stores it and then raises a version number; readers take a
 * snapshot and work on that without the lock. The admission status is a separate atomic, and the
 * mode and the sniffing switch come from the settings, so changing these alone does not raise the
 * version. Providers see the same state through a view that asks for the current snapshot when
 * called.
 */
#include "Harlix/tunnel/state.h"

#include <atomic>
#include <mutex>

#include "Harlix/common/atomic/spread_slot.h"
#include "Harlix/component/settings/settings.h"

namespace harlix::tunnel {
namespace {

class ProviderViewOf final : public constant::provider::Tunnel {
 public:
  explicit ProviderViewOf(const State& state, const std::atomic<std::uint64_t>& version)
      : state_(state), version_(version) {}

  std::map<std::string, constant::provider::ProxyProviderPtr> Providers() const override { return state_.Providers(); }
  std::map<std::string, constant::provider::RuleProviderPtr> RuleProviders() const override {
    return state_.RuleProvidersMap();
  }
  constant::provider::RuleProviderPtr FindRuleProvider(const std::string& name) const override {
    // The local reference keeps the snapshot, and with it the iterator, alive if a new
    // configuration is published meanwhile.
    const LiveSetsPtr live = state_.Live();
    const auto it = live->rule_providers.find(name);
    return it == live->rule_providers.end() ? nullptr : it->second;
  }
  std::uint64_t RuleProvidersVersion() const override { return version_.load(std::memory_order_acquire); }
  // The callback belongs to the view and not to a snapshot, so what is registered on it stays
  // across configuration changes.
  common::utils::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback() override { return callback_; }

 private:
  const State& state_;
  const std::atomic<std::uint64_t>& version_;
  common::utils::Callback<constant::provider::RuleProviderPtr> callback_;
};

}  // namespace

struct State::Storage {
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
  // Declared last and so destroyed first: it holds a reference to `version` above.
  std::unique_ptr<ProviderViewOf> view;
};

State::State() : s_(std::make_unique<Storage>()) { s_->view = std::make_unique<ProviderViewOf>(*this, s_->version); }

// Defaulted here because deleting a Storage needs the complete type, which the header lacks.
State::~State() = default;

// `change` runs with the lock held, so it must not call another setter: the mutex is not
// recursive. The copy duplicates the maps and lists but shares the proxies and rules they point
// to.
template <class F>
void State::Publish(F change) {
  std::lock_guard lk(s_->writers);
  auto next = std::make_shared<LiveSets>(*s_->live.load());
  change(*next);
  s_->live.store(std::move(next));
  s_->version.fetch_add(1, std::memory_order_release);
}

LiveSetsPtr State::Live() const { return s_->live.load(); }

void State::UpdateRules(RuleList rules, SubRuleSets sub_rules, RuleProviders rule_providers) {
  // Indexed before publication: the walk never builds one.
  auto index = std::make_shared<const RuleIndex>(rules);
  std::map<std::string, std::shared_ptr<const RuleIndex>> sub_indexes;
  for (const auto& [name, list] : sub_rules) sub_indexes.emplace(name, std::make_shared<const RuleIndex>(list));
  // An index holds positions in its rule list, so lists and indexes change in one publication;
  // otherwise a reader could apply old positions to new rules.
  Publish([&](LiveSets& l) {
    l.rules = std::move(rules);
    l.sub_rules = std::move(sub_rules);
    l.rule_index = std::move(index);
    l.sub_rule_indexes = std::move(sub_indexes);
    l.rule_providers = std::move(rule_providers);
  });
}

void State::UpdateProxies(ProxyTable proxies, ProxyProviders providers) {
  Publish([&](LiveSets& l) {
    l.proxies = std::move(proxies);
    l.providers = std::move(providers);
  });
}

void State::UpdateSniffer(constant::sniffer::DispatcherPtr dispatcher) {
  // Read before the move below, which leaves the pointer null.
  const bool enable = dispatcher && dispatcher->Enable();
  InstallSniffer(std::move(dispatcher));
  component::settings::Engine().SetSniffing(enable);
}

void State::InstallSniffer(constant::sniffer::DispatcherPtr dispatcher) {
  Publish([&](LiveSets& l) { l.dispatcher = std::move(dispatcher); });
}

constant::ProxyPtr State::LookupProxy(const std::string& name) const {
  const LiveSetsPtr live = Live();
  auto it = live->proxies.find(name);
  return it == live->proxies.end() ? nullptr : it->second;
}

mode::TunnelMode Mode() { return component::settings::Current()->Mode; }
component::process::FindProcessMode FindProcessMode() { return component::settings::Current()->FindProcessMode; }

void State::OnSuspend() { s_->status.store(mode::TunnelStatus::kSuspend); }
void State::OnInnerLoading() { s_->status.store(mode::TunnelStatus::kInner); }
void State::OnRunning() { s_->status.store(mode::TunnelStatus::kRunning); }
mode::TunnelStatus State::Status() const { return mode::TunnelStatus(s_->status.load()); }

bool IsSniffing(const LiveSets& live) {
  return live.dispatcher && live.dispatcher->Enable() && component::settings::Current()->Sniffing;
}
bool State::IsSniffing() const { return tunnel::IsSniffing(*Live()); }

ProxyTablePtr State::Proxies() const {
  LiveSetsPtr live = Live();
  // Shares ownership with the snapshot: the table lives as long as either.
  const ProxyTable* table = &live->proxies;
  return ProxyTablePtr(std::move(live), table);
}

ProxyProviders State::Providers() const { return Live()->providers; }
RuleList State::Rules() const { return Live()->rules; }
RuleProviders State::RuleProvidersMap() const { return Live()->rule_providers; }

ProxyTable State::ProxiesWithProviders() const {
  const LiveSetsPtr live = Live();
  ProxyTable all = live->proxies;
  // Providers come in name order, so of two providers offering the same proxy name the later one
  // wins: "b" over "a".
  for (const auto& [name, provider] : live->providers) {
    if (!provider) continue;
    for (const auto& proxy : provider->Proxies()) {
      if (proxy) all[proxy->Name()] = proxy;
    }
  }
  return all;
}

constant::provider::Tunnel& State::ProviderView() { return *s_->view; }

void RouteWith(constant::EngineServices& services, const StatePtr& state) {
  services.tunnel_state = state;
  // The closure holds a share of the state, which also keeps alive the view that the raw pointer
  // below refers to.
  services.lookup_proxy = [state](const std::string& name) { return state->LookupProxy(name); };
  services.provider_tunnel = &state->ProviderView();
}

}  // namespace harlix::tunnel
