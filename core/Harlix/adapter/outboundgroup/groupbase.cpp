/*
 * Builds a group's member list from its providers and watches dial results to decide when those
 * providers need a health check. GetProxies caches what BuildList produces and compares provider
 * versions to see whether the cache still holds. CountedDial reports failures to OnDialFailed,
 * which counts them in a separate task and awaits the caller's check once they pile up;
 * HealthCheck then resets the count. The member cache and the failure count have separate mutexes,
 * and neither is held across an await. Background work runs in tasks_, where each task owns what
 * it uses.
 */
#include "Harlix/adapter/outboundgroup/groupbase.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "Harlix/adapter/adapter/adapter.h"
#include "Harlix/adapter/outbound/builtin.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/common/utils/ascii.h"
#include "Harlix/component/callback/callback.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/log/log.h"

namespace harlix::adapter::outboundgroup {
namespace {

// The first bad part fails the whole text, so a group is never built with some of its patterns
// missing. Empty text gives an empty list, which BuildList reads as no filter.
Result<std::vector<provider::NamePattern>> CompileAll(const std::string& group, const std::string& text) {
  std::vector<provider::NamePattern> out;
  if (text.empty()) return out;
  for (const auto& part : provider::SplitBacktick(text, false)) {
    auto p = provider::NamePattern::Compile(part);
    if (!p.has_value()) return Fail(Errorf("proxy group %s: bad pattern %q: %w", group, part, p.error()));
    out.push_back(std::move(*p));
  }
  return out;
}

// The tunnel's "COMPATIBLE" proxy (a built-in one when no tunnel is linked
// in): a group with no member dials directly.
constant::ProxyPtr CompatibleProxy() {
  if (auto live = constant::LookupProxy("COMPATIBLE")) return live;
  // Built once, on the first call that finds no live proxy, then shared by the groups. The lookup
  // above still runs on each call, so a proxy registered later takes over.
  static const constant::ProxyPtr compatible = adapter::NewProxy(outbound::NewCompatible());
  return compatible;
}

}  // namespace

std::string DefaultDelayTestURL() { return component::settings::Current()->DefaultDelayTestURL; }

Result<GroupFilters> GroupBase::CompileFilters(const GroupBaseOption& opt) {
  GroupFilters f;
  if (!opt.exclude_type.empty()) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Splits by hand and keeps empty parts: "a||b" gives "a", "" and "b". The last part has no bar
    // after it and ends the loop.
    while (true) {
      const size_t bar = opt.exclude_type.find('|', start);
      parts.push_back(opt.exclude_type.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    f.exclude_type = std::move(parts);
  }
  // Exclusions are compiled first, so when both texts are bad the error names the exclusion
  // pattern.
  auto exclude = CompileAll(opt.name, opt.exclude_filter);
  if (!exclude.has_value()) return Fail(exclude.error());
  f.exclude_filter = std::move(*exclude);
  auto filter = CompileAll(opt.name, opt.filter);
  if (!filter.has_value()) return Fail(filter.error());
  f.filter = std::move(*filter);
  return f;
}

// The base is initialised first and only copies name and type, so moving the providers out of opt
// afterwards is fine. A zero timeout or limit selects 5000 ms or 5 failures.
GroupBase::GroupBase(GroupBaseOption opt, GroupFilters filters)
    : Base([&] {
        outbound::BaseOption b;
        b.name = opt.name;
        b.type = opt.type;
        return b;
      }()),
      filters_(std::move(filters)),
      providers_(std::move(opt.providers)),
      test_timeout_(std::chrono::milliseconds(opt.test_timeout_ms == 0 ? 5000 : opt.test_timeout_ms)),
      max_failed_times_(opt.max_failed_times == 0 ? 5 : opt.max_failed_times) {}

// Collects, regroups, then excludes. Callers hold get_proxies_mutex_, so the providers' Proxies
// and VehicleType are called under that lock and must not call back into GetProxies of this group.
std::vector<constant::ProxyPtr> GroupBase::BuildList() const {
  std::vector<constant::ProxyPtr> list;
  const auto& regs = filters_.filter;
  if (regs.empty()) {
    for (const auto& p : providers_) {
      auto ps = p->Proxies();
      list.insert(list.end(), ps.begin(), ps.end());
    }
  } else {
    for (const auto& p : providers_) {
      auto ps = p->Proxies();
      // The group's own list was written out by the user, so the filter leaves it whole; the
      // exclusions below still apply to it.
      if (p->VehicleType() == constant::provider::VehicleType::kCompatible) {
        list.insert(list.end(), ps.begin(), ps.end());
        continue;
      }
      // Pattern order comes before provider order: with "HK`JP", the list HK1, JP1, HK2 becomes
      // HK1, HK2, JP1. The set keeps a name that matches two patterns from appearing twice. It is
      // new for each provider, so equal names from two providers both get through here.
      std::set<std::string> taken;
      for (const auto& re : regs) {
        for (const auto& px : ps) {
          if (re.Match(px->Name()) && taken.insert(px->Name()).second) list.push_back(px);
        }
      }
    }
  }
  // The loop above grouped by pattern inside each provider only. HK1, HK2, JP1 from one and HK3,
  // JP2 from the next become HK1, HK2, HK3, JP1, JP2. One provider or one pattern needs no second
  // pass. Equal names from different providers are merged here, and the first one stays.
  if (providers_.size() >= 2 && regs.size() >= 2) {
    std::vector<constant::ProxyPtr> sorted;
    std::set<std::string> taken;
    for (const auto& re : regs) {
      for (const auto& px : list) {
        if (re.Match(px->Name()) && taken.insert(px->Name()).second) sorted.push_back(px);
      }
    }
    // Members matching no pattern, which can only come from the group's own list, follow in their
    // old order.
    for (const auto& px : list) {
      if (taken.insert(px->Name()).second) sorted.push_back(px);
    }
    list = std::move(sorted);
  }
  if (!filters_.exclude_filter.empty()) {
    std::erase_if(list, [&](const constant::ProxyPtr& px) {
      return std::any_of(filters_.exclude_filter.begin(), filters_.exclude_filter.end(),
                         [&](const provider::NamePattern& re) { return re.Match(px->Name()); });
    });
  }
  if (filters_.exclude_type) {
    // Compares whole type texts, ignoring ASCII case, so a part of a type name excludes nothing.
    std::erase_if(list, [&](const constant::ProxyPtr& px) {
      const std::string type = px->Type().String();
      return std::any_of(filters_.exclude_type->begin(), filters_.exclude_type->end(),
                         [&](const std::string& t) { return common::utils::EqualFoldAscii(t, type); });
    });
  }
  return list;
}

std::vector<constant::ProxyPtr> GroupBase::GetProxies(bool touch) const {
  // Versions are read before the member lists. If a provider changes in between, the cache is
  // stored under the older version and the next call rebuilds it; the reverse order could keep an
  // outdated list.
  std::vector<std::uint32_t> versions;
  versions.reserve(providers_.size());
  for (const auto& p : providers_) {
    if (touch) p->Touch();
    versions.push_back(p->Version());
  }
  std::lock_guard lk(get_proxies_mutex_);
  if (!provider_proxies_.empty() && versions == provider_versions_) return provider_proxies_;
  auto list = BuildList();
  // Returns before the cache is written, so the next call builds again and finds members as soon
  // as a provider has them.
  if (list.empty()) return {CompatibleProxy()};
  provider_versions_ = std::move(versions);
  provider_proxies_ = list;
  return list;
}

void GroupBase::Touch() {
  for (const auto& p : providers_) p->Touch();
}

Task<Result<std::map<std::string, std::uint16_t>>> GroupBase::URLTest(ContextPtr ctx, const std::string& url,
                                                                      const constant::StatusRanges& expected) {
  auto members = GetProxies(false);
  struct Shared {
    std::mutex mu;
    std::map<std::string, std::uint16_t> delays;
    WaitGroup wg;
  };
  auto shared = std::make_shared<Shared>();
  for (const auto& m : members) {
    // Added before the spawn, or a quick task could call Done before it was counted.
    shared->wg.Add();
    // The lambda captures nothing and takes its values as parameters, which live in the coroutine
    // frame. Captures would die with the lambda at the end of this iteration while the task still
    // runs.
    auto test = [](constant::ProxyPtr m, ContextPtr ctx, std::string url, constant::StatusRanges expected,
                   std::shared_ptr<Shared> shared) -> Task<void> {
      auto d = co_await m->URLTest(ctx, url, expected);
      if (d.has_value()) {
        std::lock_guard lk(shared->mu);
        shared->delays[m->Name()] = *d;
      }
      shared->wg.Done();
    };
    // A refused spawn never reaches the Done in the task, and without this one the wait below
    // would not end.
    if (!tasks_.Spawn(test(m, ctx, url, expected, shared), "group url test")) shared->wg.Done();
  }
  co_await shared->wg.Wait();
  std::lock_guard lk(shared->mu);
  if (shared->delays.empty()) co_return Fail(Error::New("get delay: all proxies timeout"));
  co_return shared->delays;
}

Result<std::string> GroupBase::GroupJSON(bool hidden, const std::string& icon,
                                         const std::map<std::string, std::string>& extra) const {
  nlohmann::json j;  // keys sorted ascending
  std::vector<std::string> all;
  for (const auto& p : GetProxies(false)) all.push_back(p->Name());
  j["all"] = all;
  j["hidden"] = hidden;
  j["icon"] = icon;
  j["type"] = Type().String();
  // Written last, so an extra entry with the same key replaces the common one.
  for (const auto& [k, v] : extra) j[k] = v;
  return j.dump();
}

int GroupBase::FailedTimes() const {
  std::lock_guard lk(failed_test_mux_);
  return failed_times_;
}

void GroupBase::OnDialFailed(constant::AdapterType type, const Error& err, HealthCheckFunc health_check) {
  // Relies on the order of the enum: types up to kPass, DIRECT among them, are never counted.
  if (type.value <= constant::AdapterType::kPass) return;
  if (err.Is(outbound::ErrNoSupport())) return;
  auto self = std::static_pointer_cast<GroupBase>(shared_from_this());
  const bool refused = err.Text().find("connection refused") != std::string::npos;
  auto count = [](std::shared_ptr<GroupBase> self, bool refused, HealthCheckFunc health_check) -> Task<void> {
    // A refused connection skips the count and asks for a check at once.
    if (refused) {
      co_await health_check();
      co_return;
    }
    bool start_check = false;
    {
      std::lock_guard lk(self->failed_test_mux_);
      ++self->failed_times_;
      // The first failure opens the time window that later ones are measured against.
      if (self->failed_times_ == 1) {
        log::Debugln("ProxyGroup: %s first failed", self->Name());
        self->failed_time_ = RuntimeNow();
        co_return;
      }
      // A failure after the window clears the count and is not counted itself; the next one opens
      // a new window. With 400 ms and failures at 0, 140, 280 and 420, the fourth resets to 0.
      if (RuntimeNow() - self->failed_time_ > self->test_timeout_) {
        self->failed_times_ = 0;
        co_return;
      }
      log::Debugln("ProxyGroup: %s failed count: %d", self->Name(), self->failed_times_);
      // The count stays at the limit until HealthCheck clears it. Further failures ask again, but
      // failed_testing_ turns them away while a check runs.
      if (self->failed_times_ >= self->max_failed_times_) {
        log::Warnln("because %s failed multiple times, active health check", self->Name());
        start_check = true;
      }
    }
    // The check is awaited outside the lock: no mutex is held across a wait.
    if (start_check) co_await health_check();
  };
  tasks_.Spawn(count(std::move(self), refused, std::move(health_check)), "group dial failed");
}

void GroupBase::OnDialSuccess() {
  if (failed_testing_.load()) return;
  std::lock_guard lk(failed_test_mux_);
  failed_times_ = 0;
}

Task<void> GroupBase::HealthCheck() {
  // The exchange lets one caller in; the others return at once without waiting for the running
  // check.
  if (failed_testing_.exchange(true)) co_return;
  auto wg = std::make_shared<WaitGroup>();
  for (const auto& p : providers_) {
    wg->Add();
    auto run = [](constant::provider::ProxyProviderPtr p, std::shared_ptr<WaitGroup> wg) -> Task<void> {
      co_await p->HealthCheck();
      wg->Done();
    };
    if (!tasks_.Spawn(run(p, wg), "group health check")) wg->Done();
  }
  co_await wg->Wait();
  {
    // Failures counted during the check are dropped too, and the flag is lowered only after that.
    std::lock_guard lk(failed_test_mux_);
    failed_times_ = 0;
  }
  failed_testing_.store(false);
}

Task<Result<constant::ConnPtr>> GroupBase::CountedDial(ContextPtr ctx, constant::ProxyPtr member,
                                                       const constant::MetadataPtr& metadata,
                                                       HealthCheckFunc health_check) {
  auto c = co_await member->DialContext(ctx, metadata);
  if (!c.has_value()) {
    OnDialFailed(member->Type(), c.error(), health_check);
    co_return c;
  }
  (*c)->AppendToChains(*this);
  // Such a connection has not yet proved that the member works, so the outcome is counted when the
  // first write reports it. The callback owns the group, which may otherwise be gone by then.
  if (net::NeedHandshake(**c)) {
    auto self = std::static_pointer_cast<GroupBase>(shared_from_this());
    const constant::AdapterType type = member->Type();
    auto report = [self, type, health_check](Error err) {
      if (err) {
        self->OnDialFailed(type, err, health_check);
      } else {
        self->OnDialSuccess();
      }
    };
    co_return component::callback::NewFirstWriteCallBackConn(*c, std::move(report));
  }
  co_return c;
}

}  // namespace harlix::adapter::outboundgroup
