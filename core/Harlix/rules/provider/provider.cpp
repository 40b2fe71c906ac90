#include "Harlix/rules/provider/provider.h"

#include <array>
#include <atomic>
#include <ctime>
#include <nlohmann/json.hpp>

#include "Harlix/common/atomic/shared_value.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/component/resource/fetcher.h"
#include "Harlix/component/resource/vehicle.h"
#include "Harlix/constant/path.h"
#include "Harlix/log/log.h"
#include "Harlix/ntp/clock.h"
#include "Harlix/rules/provider/rule_set.h"
#include "Harlix/rules/provider/rules_parse.h"

namespace harlix::rules::provider {
namespace {

using constant::provider::VehicleType;
using Clock = std::chrono::system_clock;

// "2006-01-02T15:04:05.999999999Z": UTC, trailing zeros of the fraction dropped.
std::string Rfc3339Nano(Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, 9 - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

// Fills a fresh strategy from an entry list: empty entries are skipped.
StrategyPtr FromPayload(RuleBehavior behavior, const common::ParseRuleFunc& parse,
                        const std::vector<std::string>& payload) {
  StrategyPtr s = NewStrategy(behavior, parse);
  s->Reset();
  for (const auto& entry : payload) {
    if (!entry.empty()) s->Insert(entry);
  }
  s->FinishInsert();
  return s;
}

// Each provider's own number, never reused (an address may be).
std::atomic<std::uint64_t> next_provider_id{1};

// A thread's last strategy of a few providers, with the install number it was
// taken at: the walk's immediate answer reads it without the box's lock or a
// count change while the provider installs nothing new. Domain and address
// strategies only: their lookups never reach another provider, so nothing
// replaces a slot while its strategy is in use.
struct CachedStrategy {
  std::uint64_t provider = 0;
  std::uint64_t installs = 0;
  ConstStrategyPtr strategy;
};
constexpr std::size_t kCachedStrategies = 8;
thread_local std::array<CachedStrategy, kCachedStrategies> cached_strategies;

class BaseProvider : public RuleProviderBase {
 public:
  BaseProvider(std::string name, RuleBehavior behavior, ConstStrategyPtr strategy)
      : name_(std::move(name)), behavior_(behavior), strategy_(std::move(strategy)) {}

  const std::string& Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::kRule; }
  RuleBehavior Behavior() const override { return behavior_; }
  int Count() const override {
    const auto s = strategy_.LoadBox();
    return s ? s->Count() : 0;
  }
  Task<bool> Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override {
    // The strategy taken here serves the whole match, whatever is installed meanwhile.
    const ConstStrategyPtr s = strategy_.LoadBox();
    if (!s) co_return false;
    co_return co_await s->Match(metadata, helper);
  }
  std::optional<bool> HitNow(const constant::Metadata& metadata, bool source, bool no_resolve) const override {
    if (behavior_ == RuleBehavior::kClassical) {
      const ConstStrategyPtr s = strategy_.LoadBox();
      if (!s) return false;
      return s->HitNow(metadata, source, no_resolve);
    }
    // The install count is read before the box: a slot filled after a later
    // install carries an older count and is refreshed on the next call.
    const std::uint64_t installs = installs_.load(std::memory_order_acquire);
    CachedStrategy& slot = cached_strategies[id_ % kCachedStrategies];
    if (slot.provider != id_ || slot.installs != installs) {
      slot.strategy = strategy_.LoadBox();
      slot.provider = id_;
      slot.installs = installs;
    }
    if (!slot.strategy) return false;
    return slot.strategy->HitNow(metadata, source, no_resolve);
  }
  std::shared_ptr<const void> Strategy() const override { return strategy_.LoadBox(); }
  ConstStrategyPtr CurrentStrategy() const override { return strategy_.LoadBox(); }

 protected:
  nlohmann::ordered_json JsonHead(const std::string& format) const {
    nlohmann::ordered_json j;
    j["behavior"] = behavior_.String();
    j["format"] = format;
    j["name"] = name_;
    j["ruleCount"] = Count();
    j["type"] = Type().String();
    j["vehicleType"] = VehicleType().String();
    return j;
  }

  // Installs a strategy whole; a thread's cached one is dropped on its next lookup.
  void StoreStrategy(ConstStrategyPtr strategy) {
    strategy_.StoreBox(std::move(strategy));
    installs_.fetch_add(1, std::memory_order_acq_rel);
  }

  const std::string name_;
  const RuleBehavior behavior_;

 private:
  ::harlix::common::atomic::SharedValue<provider::Strategy> strategy_;
  const std::uint64_t id_ = next_provider_id.fetch_add(1, std::memory_order_relaxed);
  std::atomic<std::uint64_t> installs_{0};
};

// A provider whose content the resource fetcher keeps current: it loads the
// local copy, pulls on the interval (http) or watches the file, and hands
// each new content to Parse and then to Install.
class RuleSetProviderImpl final : public BaseProvider, public std::enable_shared_from_this<RuleSetProviderImpl> {
 public:
  RuleSetProviderImpl(std::string name, RuleBehavior behavior, RuleFormat format, common::ParseRuleFunc parse,
                      ConstStrategyPtr initial)
      : BaseProvider(std::move(name), behavior, std::move(initial)), format_(format), parse_(std::move(parse)) {}
  ~RuleSetProviderImpl() override {
    if (fetcher_) (void)fetcher_->Close();
  }

  // Made once, right after construction: the fetcher's callbacks reach the
  // provider through a weak reference, so the provider alone owns it.
  void Start(std::chrono::seconds interval, VehiclePtr vehicle) {
    std::weak_ptr<RuleSetProviderImpl> weak = weak_from_this();
    auto parser = [behavior = behavior_, format = format_,
                   rule_parse = parse_](std::span<const std::uint8_t> bytes) -> Result<component::resource::Contents> {
      StrategyPtr s = NewStrategy(behavior, rule_parse);
      if (Error e = RulesParse(bytes, *s, format)) return Fail(e);
      return component::resource::Contents(ConstStrategyPtr(std::move(s)));
    };
    auto on_update = [weak](const component::resource::Contents& contents) {
      if (auto self = weak.lock()) self->Install(std::static_pointer_cast<const provider::Strategy>(contents));
    };
    // A large set takes seconds to parse and build; the pool does it and the
    // set comes into force whole when it is done (until then the previous
    // one, or none, answers).
    fetcher_ =
        component::resource::Fetcher::New(name_, interval, std::move(vehicle), std::move(parser), std::move(on_update),
                                          component::resource::Fetcher::ParseOn::kBlockingPool);
  }

  constant::provider::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  Task<Error> Initial() override {
    auto r = co_await fetcher_->Initial();
    co_return r ? Error() : r.error();
  }
  Task<Error> Update() override {
    auto r = co_await fetcher_->Update();
    co_return r ? Error() : r.error();
  }

  std::string MarshalJSON() const override {
    nlohmann::ordered_json j = JsonHead(format_.String());
    j["updatedAt"] = Rfc3339Nano(fetcher_->UpdatedAt());
    return j.dump();
  }
  std::shared_ptr<component::resource::Fetcher> ContentFetcher() const override { return fetcher_; }

 private:
  // Installs a newly parsed strategy whole and tells the tunnel.
  void Install(ConstStrategyPtr strategy) {
    const int count = strategy->Count();
    StoreStrategy(std::move(strategy));
    log::Infoln("[Provider] %s: %d rules in force", name_, count);
    if (auto* tunnel = GetTunnel()) tunnel->RuleUpdateCallback().Emit(fetcher_->Tasks(), shared_from_this());
  }

  const RuleFormat format_;
  const common::ParseRuleFunc parse_;
  std::shared_ptr<component::resource::Fetcher> fetcher_;
};

class InlineProviderImpl final : public BaseProvider {
 public:
  InlineProviderImpl(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                     const common::ParseRuleFunc& parse)
      : BaseProvider(std::move(name), behavior, FromPayload(behavior, parse, payload)),
        payload_(std::move(payload)),
        update_at_(ntp::Now().time_since_epoch().count()) {}

  constant::provider::VehicleType VehicleType() const override { return VehicleType::kInline; }
  Task<Error> Initial() override { co_return Error(); }
  Task<Error> Update() override {
    update_at_.store(ntp::Now().time_since_epoch().count());
    co_return Error();
  }
  std::string MarshalJSON() const override {
    nlohmann::ordered_json j = JsonHead("");
    j["updatedAt"] = Rfc3339Nano(Clock::time_point(Clock::duration(update_at_.load())));
    if (!payload_.empty()) j["payload"] = payload_;
    return j.dump();
  }

 private:
  const std::vector<std::string> payload_;
  std::atomic<Clock::rep> update_at_;
};

// A file or http path resolved against the home folder, or the not-safe-path error.
Result<std::string> SafePath(std::string_view path) {
  const auto& paths = constant::Paths();
  std::string resolved = paths.Resolve(path);
  if (!paths.IsSafePath(resolved)) return Fail(paths.ErrNotSafePath(resolved));
  return resolved;
}

}  // namespace

Result<RuleProviderPtr> ParseRuleProvider(std::string_view name, const structure::Map& mapping,
                                          common::ParseRuleFunc parse) {
  static const structure::Decoder decoder = structure::NewDecoder({.TagKey = "provider", .WeakTypes = true});
  RuleProviderOption option;
  if (Error err = decoder.Decode(mapping, option)) return Fail(err);
  auto behavior = constant::provider::ParseBehavior(option.behavior);
  if (!behavior) return Fail(behavior.error());
  auto format = constant::provider::ParseRuleFormat(option.format);
  if (!format) return Fail(format.error());

  VehiclePtr vehicle;
  if (option.type == "file") {
    auto path = SafePath(option.path);
    if (!path) return Fail(path.error());
    vehicle = std::make_shared<component::resource::FileVehicle>(std::move(*path));
  } else if (option.type == "http") {
    std::string path;
    if (!option.path.empty()) {
      auto safe = SafePath(option.path);
      if (!safe) return Fail(safe.error());
      path = std::move(*safe);
    } else {
      path = constant::Paths().GetPathByHash("rules", option.url);
    }
    vehicle = std::make_shared<component::resource::HTTPVehicle>(option.url, std::move(path), option.proxy,
                                                                 component::http::HeaderMap{}, std::chrono::seconds(20),
                                                                 option.size_limit);
  } else if (option.type == "inline") {
    return NewInlineProvider(std::string(name), *behavior, std::move(option.payload), std::move(parse));
  } else {
    return Fail(ErrorfKind(ErrorKind::kInvalid, "unsupported vehicle type: %s", option.type));
  }
  return NewRuleSetProvider(std::string(name), *behavior, *format, std::chrono::seconds(option.interval),
                            std::move(vehicle), std::move(parse), option.payload);
}

RuleProviderPtr NewRuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format,
                                   std::chrono::seconds interval, VehiclePtr vehicle, common::ParseRuleFunc parse,
                                   const std::vector<std::string>& payload) {
  ConstStrategyPtr initial =
      payload.empty() ? ConstStrategyPtr(NewStrategy(behavior, parse)) : FromPayload(behavior, parse, payload);
  auto provider =
      std::make_shared<RuleSetProviderImpl>(std::move(name), behavior, format, std::move(parse), std::move(initial));
  provider->Start(interval, std::move(vehicle));
  return provider;
}

RuleProviderPtr NewInlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                                  common::ParseRuleFunc parse) {
  return std::make_shared<InlineProviderImpl>(std::move(name), behavior, std::move(payload), parse);
}

}  // namespace harlix::rules::provider
