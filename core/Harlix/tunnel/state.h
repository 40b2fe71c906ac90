// The tunnel's live configuration: the proxies, rules, providers and sniffer
// that connections are routed by, plus the mode, the find-process mode and
// the admission status, held by a State object the engine owns. The sets are published together as one immutable
// snapshot: a setter builds a new snapshot and swaps it in whole, and a
// reader works on the snapshot it took, so a configuration swap never
// changes a set under a connection's feet.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Harlix/component/process/find_process_mode.h"
#include "Harlix/constant/adapters.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/constant/provider/interface.h"
#include "Harlix/constant/rule.h"
#include "Harlix/constant/sniffer/sniffer.h"
#include "Harlix/tunnel/mode/mode.h"
#include "Harlix/tunnel/rule_index.h"

namespace harlix::tunnel {

using ProxyTable = std::map<std::string, constant::ProxyPtr>;
using ProxyTablePtr = std::shared_ptr<const ProxyTable>;
using ProxyProviders = std::map<std::string, constant::provider::ProxyProviderPtr>;
using RuleProviders = std::map<std::string, constant::provider::RuleProviderPtr>;
using RuleList = std::vector<constant::RulePtr>;
using SubRuleSets = std::map<std::string, RuleList>;

// One published configuration. Never changed after publication.
struct LiveSets {
  ProxyTable proxies;
  ProxyProviders providers;
  RuleList rules;
  SubRuleSets sub_rules;
  // The indexes of `rules` and of each sub-rule list; absent ones are walked
  // rule by rule.
  std::shared_ptr<const RuleIndex> rule_index;
  std::map<std::string, std::shared_ptr<const RuleIndex>> sub_rule_indexes;
  RuleProviders rule_providers;
  constant::sniffer::DispatcherPtr dispatcher;
};
using LiveSetsPtr = std::shared_ptr<const LiveSets>;

// The mode and find-process mode of the engine's current settings.
mode::TunnelMode Mode();
component::process::FindProcessMode FindProcessMode();

// Connections are sniffed while the settings' switch is on and an enabled
// dispatcher is installed.
bool IsSniffing(const LiveSets& live);

// The tunnel's live state: one per engine (the engine makes it; a test
// program makes its own). Setters of the control plane each publish a new
// snapshot; every worker reads the current one without meeting the others.
class State {
 public:
  State();
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The current snapshot (empty sets before the first update).
  LiveSetsPtr Live() const;

  void UpdateRules(RuleList rules, SubRuleSets sub_rules, RuleProviders rule_providers);
  void UpdateProxies(ProxyTable proxies, ProxyProviders providers = {});
  // Stores the dispatcher and sets the settings' sniffing switch to its Enable
  // flag (off for none).
  void UpdateSniffer(constant::sniffer::DispatcherPtr dispatcher);
  // Stores the dispatcher alone: the applier of a configuration publishes
  // the sniffing switch in its one settings snapshot.
  void InstallSniffer(constant::sniffer::DispatcherPtr dispatcher);

  void OnSuspend();
  void OnInnerLoading();
  void OnRunning();
  mode::TunnelStatus Status() const;

  // Readers over the current snapshot.
  bool IsSniffing() const;
  // The proxies table as a shared snapshot (cheap: shares the live sets).
  ProxyTablePtr Proxies() const;
  ProxyProviders Providers() const;
  RuleList Rules() const;
  RuleProviders RuleProvidersMap() const;
  // Every configured proxy, then every proxy of every provider by its name; a
  // provider's proxy replaces a configured one of the same name.
  ProxyTable ProxiesWithProviders() const;

  // The live proxy or group of `name`, null when there is none: the lookup the
  // engine gives the dialers beneath the tunnel.
  constant::ProxyPtr LookupProxy(const std::string& name) const;

  // The view of the tunnel that proxy and rule providers use.
  constant::provider::Tunnel& ProviderView();

 private:
  struct Storage;
  template <class F>
  void Publish(F change);

  std::unique_ptr<Storage> s_;
};
using StatePtr = std::shared_ptr<State>;

// Puts `state` in `services` the way the engine does: as the tunnel state,
// as the live proxy lookup of the dialers beneath the tunnel, and as the
// providers' view of the tunnel.
void RouteWith(constant::EngineServices& services, const StatePtr& state);

}  // namespace harlix::tunnel
