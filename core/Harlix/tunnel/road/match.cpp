#include "Harlix/tunnel/road/match.h"

#include <chrono>

#include "Harlix/common/utils/ascii.h"
#include "Harlix/component/process/process.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/log/log.h"
#include "Harlix/tunnel/road/metadata.h"

namespace harlix::tunnel::road {
namespace {

namespace resolver = component::resolver;
namespace process = component::process;

// The two flags of one choice, shared by its lazy actions.
struct Lazy {
  constant::MetadataPtr metadata;
  bool resolved = false;
  bool attempt_process_lookup = true;
};

Task<void> ResolveOnce(Lazy& lazy) {
  constant::Metadata& m = *lazy.metadata;
  if (lazy.resolved || m.host.empty() || m.dst_ip.IsValid()) co_return;
  lazy.resolved = true;  // a failure is not tried again for this connection
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  const std::string host = m.host;
  auto ip = co_await resolver::ResolveIP(ctx, host);
  cancel();
  if (!ip.has_value()) {
    log::Debugln("[DNS] resolve %s error: %s", host, ip.error().Text());
    co_return;
  }
  log::Debugln("[DNS] %s --> %s", host, *ip);
  m.dst_ip = *ip;
}

Task<void> FindProcessOnce(Lazy& lazy) {
  if (!lazy.attempt_process_lookup) co_return;
  lazy.attempt_process_lookup = false;
  constant::Metadata& m = *lazy.metadata;
  const std::string network = m.network == constant::NetWork::kUDP ? "udp" : "tcp";
  auto found = co_await process::FindProcessName(network, m.src_ip, m.src_port);
  if (!found.has_value()) {
    log::Debugln("[Process] find process error for %s: %v", m.String(), found.error());
    co_return;
  }
  m.process_path = found->path;
  const auto slash = found->path.find_last_of('/');
  m.process = slash == std::string::npos ? found->path : found->path.substr(slash + 1);
  m.uid = found->uid;
}

// Whether the target, or what it currently leads to, is the PASS outbound.
bool LeadsToPass(const constant::ProxyPtr& target, const constant::MetadataPtr& metadata) {
  constant::ProxyPtr at = target;
  for (int depth = 0; at && depth < 64; ++depth) {  // bounded against a group cycle
    if (at->Type() == constant::AdapterType::kPass) return true;
    at = at->Unwrap(metadata, false);
  }
  return false;
}

constant::ProxyPtr Named(const ProxyTable& proxies, const std::string& name) {
  const auto it = proxies.find(name);
  return it == proxies.end() ? nullptr : it->second;
}

}  // namespace

Task<Choice> Match(const LiveSets& live, constant::Metadata& metadata, const constant::RuleMatchHelper& helper) {
  const RuleList* rules = &live.rules;
  const RuleIndex* index = live.rule_index.get();
  if (const auto it = live.sub_rules.find(metadata.special_rules);
      !metadata.special_rules.empty() && it != live.sub_rules.end()) {
    log::Debugln("[Rule] use %s rules", metadata.special_rules);
    rules = &it->second;
    const auto sub = live.sub_rule_indexes.find(it->first);
    index = sub == live.sub_rule_indexes.end() ? nullptr : sub->second.get();
  } else {
    log::Debugln("[Rule] use default rules");
  }
  // The walk needs the record as a shared pointer for Unwrap; it does not
  // own it (the caller does).
  const constant::MetadataPtr shared(std::shared_ptr<void>(), &metadata);
  // The outbound a hit leads to, when it can carry the connection.
  const auto usable = [&](const std::string& target_name) -> constant::ProxyPtr {
    constant::ProxyPtr target = Named(live.proxies, target_name);
    if (!target) return nullptr;
    if (LeadsToPass(target, shared)) {
      log::Debugln("%s match Pass rule", target->Name());
      return nullptr;
    }
    if (metadata.network == constant::NetWork::kUDP && !target->SupportUDP()) {
      log::Debugln("%s UDP is not supported", target->Name());
      return nullptr;
    }
    return target;
  };
  std::string lower_host;
  bool lowered = false;
  for (std::size_t i = 0; i < rules->size();) {
    if (const RuleIndex::Run* run = index ? index->RunAt(i) : nullptr) {
      std::size_t first = run->end;
      if (run->domains) {
        if (!lowered) {
          lower_host = common::utils::AsciiLower(metadata.RuleHost());
          lowered = true;
        }
        first = RuleIndex::FirstDomain(*run, lower_host);
        // The run's rules without a key, up to the indexed answer.
        for (const std::uint32_t at : run->loose) {
          if (at >= first) break;
          if ((*rules)[at]->HitNow(metadata).value_or(false)) {
            first = at;
            break;
          }
        }
      } else {
        // What the run's first rule would have the helper do.
        if (run->resolves && helper.ResolveIP && !metadata.host.empty() && !metadata.dst_ip.IsValid()) {
          co_await helper.ResolveIP();
        }
        const netip::Addr& ip = run->source ? metadata.src_ip : metadata.dst_ip;
        if (ip.IsValid()) first = RuleIndex::FirstAddress(*run, ip);
      }
      // The first hit of the run; when its target cannot carry the
      // connection, the rest of the run is tested rule by rule.
      for (std::size_t at = first; at < run->end; ++at) {
        const constant::RulePtr& rule = (*rules)[at];
        const std::optional<bool> hit = rule->HitNow(metadata);
        if (!hit || !*hit) continue;
        if (constant::ProxyPtr target = usable(rule->Adapter())) co_return Choice{std::move(target), rule};
      }
      i = run->end;
      continue;
    }
    const constant::RulePtr& rule = (*rules)[i++];
    constant::ProxyPtr target;
    if (const std::optional<bool> hit = rule->HitNow(metadata)) {
      if (!*hit) continue;
      target = usable(rule->Adapter());
    } else {
      auto [awaited_hit, target_name] = co_await rule->Match(metadata, helper);
      if (!awaited_hit) continue;
      target = usable(target_name);
    }
    if (target) co_return Choice{std::move(target), rule};
  }
  co_return Choice{Named(live.proxies, "DIRECT"), nullptr};
}

Task<Result<Choice>> ResolveMetadata(constant::MetadataPtr metadata, LiveSetsPtr live) {
  // One snapshot for the whole choice: a configuration swap during a DNS
  // lookup or a process lookup does not change the sets this walk uses.
  if (!metadata->special_proxy.empty()) {
    constant::ProxyPtr proxy = Named(live->proxies, metadata->special_proxy);
    if (!proxy) co_return Fail(Errorf("proxy %s not found", metadata->special_proxy));
    co_return Choice{std::move(proxy), nullptr};
  }

  Lazy lazy;
  lazy.metadata = metadata;
  lazy.attempt_process_lookup = metadata->type != constant::Type::kINNER;
  if (const auto ip = HostsAddress(metadata->host)) {
    metadata->dst_ip = *ip;
    lazy.resolved = true;
  }

  // The helpers run only within the Match awaited below, while this frame
  // holds `lazy`: a bare pointer to it fits in std::function's own storage,
  // so neither the state nor the two helpers cost an allocation.
  constant::RuleMatchHelper helper;
  Lazy* const l = &lazy;
  helper.ResolveIP = [l]() { return ResolveOnce(*l); };
  helper.FindProcess = [l]() { return FindProcessOnce(*l); };
  switch (FindProcessMode().value) {
    case process::FindProcessMode::kAlways:
      co_await FindProcessOnce(lazy);
      helper.FindProcess = nullptr;
      break;
    case process::FindProcessMode::kOff:
      helper.FindProcess = nullptr;
      break;
    default:
      break;
  }

  Choice choice;
  switch (Mode().value) {
    case mode::TunnelMode::kGlobal:
      choice.proxy = Named(live->proxies, "GLOBAL");
      if (!choice.proxy) co_return Fail(Errorf("proxy %s not found", "GLOBAL"));
      break;
    case mode::TunnelMode::kDirect:
      choice.proxy = Named(live->proxies, "DIRECT");
      break;
    default:
      choice = co_await Match(*live, *metadata, helper);
  }
  // Without a configuration there is no built-in DIRECT either.
  if (!choice.proxy) co_return Fail(Errorf("proxy %s not found", "DIRECT"));
  co_return choice;
}

}  // namespace harlix::tunnel::road
