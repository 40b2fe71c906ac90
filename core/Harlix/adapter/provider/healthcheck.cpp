/*
 * Runs delay tests over a list of proxies, for the check's own URL and for the registered ones.
 * Start spawns Process, whose ticks call Check; Check takes a snapshot of the list and sends
 * RunCheck through single_do_; RunCheck has Execute queue one task per URL and matching proxy,
 * then waits for the batch. mu_ covers the list and the registered URLs, while the interval and
 * the last touch are atomics. The object must be owned by a shared_ptr, since Check and Process
 * obtain their references from it.
 */
#include "Harlix/adapter/provider/healthcheck.h"

#include "Harlix/adapter/provider/name_pattern.h"
#include "Harlix/common/batch/batch.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/common/utils/uuid.h"
#include "Harlix/log/log.h"

namespace harlix::adapter::provider {
namespace {

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Uses RuntimeNow, as the ticker does, so touches and ticks are measured on one clock.
std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(RuntimeNow().time_since_epoch()).count();
}

// The parts go into a set, so a pattern given twice is kept once. An empty filter yields no parts
// and leaves the option unchanged.
void AddFilters(const std::string& filter, HealthCheck::ExtraOption& option) {
  for (auto& part : SplitBacktick(Trim(filter), true)) option.filters.insert(std::move(part));
}

// Submits one test per matching proxy of `proxies` for `url` to `batch`.
void Execute(TaskGroup& owner, common::batch::Batch<bool>& batch, const std::vector<constant::ProxyPtr>& proxies,
             const std::string& raw_url, const std::string& uid, const HealthCheck::ExtraOption& option,
             const ContextPtr& parent, Duration timeout) {
  const std::string url = Trim(raw_url);
  if (url.empty()) {
    log::Debugln("Health Check has been skipped due to testUrl is empty, {%s}", uid);
    return;
  }
  std::optional<NamePattern> pattern;
  // No filters means no pattern, and each proxy is tested. Otherwise the filters become
  // alternatives of one expression: HK and JP give HK|JP, so matching either is enough.
  if (!option.filters.empty()) {
    std::string joined;
    for (const auto& f : option.filters) joined += (joined.empty() ? "" : "|") + f;
    auto p = NamePattern::Compile(joined);
    // A pattern that does not compile tests nothing for this URL.
    if (!p.has_value()) {
      log::Warnln("health check filter %s of %s: %s", joined, url, p.error().Text());
      return;
    }
    pattern = std::move(*p);
  }
  size_t i = 0;
  for (const auto& proxy : proxies) {
    // Counts skipped proxies too. The number keeps batch keys distinct when two proxies share a
    // name: the third proxy's key ends in 3.
    ++i;
    if (pattern && !pattern->Match(proxy->Name())) continue;
    // The captures are copies because Execute returns while tests may still be running. The
    // timeout is created inside the task, so it starts with the task body and not at submission.
    auto test = [proxy, url, uid, expected = option.expected_status, parent, timeout]() -> Task<Result<bool>> {
      auto [ctx, cancel] = Context::WithTimeout(parent, timeout);
      log::Debugln("Health Checking, proxy: %s, url: %s, id: {%s}", proxy->Name(), url, uid);
      // The result is dropped and the task reports true, so an unreachable proxy is no failure of
      // the batch. The outcome is read back from the proxy.
      co_await proxy->URLTest(ctx, url, expected);
      log::Debugln("Health Checked, proxy: %s, url: %s, alive: %t, delay: %d ms uid: {%s}", proxy->Name(), url,
                   proxy->AliveForTestUrl(url), static_cast<int>(proxy->LastDelayForTestUrl(url)), uid);
      cancel();
      co_return true;
    };
    batch.Go(owner, url + "\n" + std::to_string(i), std::move(test));
  }
}

}  // namespace

// Fields are initialised in declaration order, so url_ must stay declared before interval_s_ and
// expected_status_, which test it. An interval of 120 with an empty URL becomes 0, which leaves
// the first registration free to set its own.
HealthCheck::HealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, std::uint32_t timeout_ms,
                         std::uint32_t interval_s, bool lazy, constant::StatusRanges expected_status)
    : ctx_(Context::WithCancel(Context::Background())),
      url_(std::move(url)),
      proxies_(std::make_shared<const std::vector<constant::ProxyPtr>>(std::move(proxies))),
      interval_s_(url_.empty() ? 0 : interval_s),
      lazy_(lazy),
      expected_status_(url_.empty() ? constant::StatusRanges{} : std::move(expected_status)),
      timeout_(std::chrono::milliseconds(timeout_ms == 0 ? 5000 : timeout_ms)) {}

HealthCheck::~HealthCheck() { Close(); }

HealthCheckPtr NewHealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, std::uint32_t timeout_ms,
                              std::uint32_t interval_s, bool lazy, constant::StatusRanges expected_status) {
  return std::make_shared<HealthCheck>(std::move(proxies), std::move(url), timeout_ms, interval_s, lazy,
                                       std::move(expected_status));
}

void HealthCheck::Start() { tasks_.Spawn(Process(), "health check ticker"); }

void HealthCheck::CheckInBackground() {
  // The lambda takes self as a parameter, not a capture: parameters live in the coroutine frame,
  // while the lambda object is gone once this function returns.
  auto check = [](std::shared_ptr<HealthCheck> self) -> Task<void> { co_await self->Check(); };
  tasks_.Spawn(check(shared_from_this()), "provider health check");
}

Task<void> HealthCheck::Process() {
  // The ticker holds the check only weakly, so dropping the provider ends it.
  std::weak_ptr<HealthCheck> weak = weak_from_this();
  if (auto self = weak.lock()) {
    auto first = [](std::shared_ptr<HealthCheck> self) -> Task<void> { co_await self->Check(); };
    self->tasks_.Spawn(first(self), "health check");
  }
  // Deadlines add up from one start, so short checks do not shift later ticks. With a 60 s
  // interval and a check running from 60 to 210, the next deadline of 120 has passed and becomes
  // 210, then 270.
  TimePoint next = RuntimeNow();
  while (true) {
    Duration interval;
    {
      auto self = weak.lock();
      if (!self) co_return;
      interval = std::chrono::seconds(self->interval_s_.load());
      next += interval;
      // A tick missed while busy is not queued beyond one.
      if (next < RuntimeNow()) next = RuntimeNow();
    }
    {
      auto self = weak.lock();
      if (!self) co_return;
      if (co_await self->closed_.Wait(next, self->ctx_.first.get())) co_return;
      if (self->ctx_.first->Done()) co_return;
      // With a 1 s interval, a touch 500 ms before the tick lets it check, while one exactly 1 s
      // before counts as idle.
      const std::int64_t last = self->last_touch_ns_.load();
      const bool idle =
          last == 0 || SteadyNanos() - last >= std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count();
      if (self->lazy_ && idle) {
        log::Debugln("Skip once health check because we are lazy");
        continue;
      }
      co_await self->Check();
    }
  }
}

Task<void> HealthCheck::Check() {
  ProxyList proxies;
  {
    // Only the pointer is copied under the lock. The list behind it is const, so SetProxies can
    // swap in another while running tests keep this one.
    std::lock_guard lk(mu_);
    proxies = proxies_;
  }
  // Returns before single_do_, so an empty run is not remembered as a finished check.
  if (proxies->empty()) co_return;
  auto self = shared_from_this();
  auto fn = [self, proxies]() -> Task<Result<bool>> { co_return co_await self->RunCheck(proxies); };
  co_await single_do_.Do(std::move(fn));
}

Task<bool> HealthCheck::RunCheck(ProxyList proxies) {
  const std::string uid = common::utils::NewUUIDV4().String();
  log::Debugln("Start New Health Checking {%s}", uid);
  auto [batch, bctx] = common::batch::Batch<bool>::New(
      ctx_.first, {common::batch::Batch<bool>::WithConcurrencyNum(kHealthCheckConcurrency)});
  std::map<std::string, ExtraOption> extra;
  {
    std::lock_guard lk(mu_);
    // Copied so that mu_ is not held across the co_await below. A URL registered meanwhile joins
    // the next check.
    extra = extra_;
  }
  Execute(tasks_, *batch, *proxies, url_, uid, ExtraOption{expected_status_, {}}, ctx_.first, timeout_);
  for (const auto& [url, option] : extra) Execute(tasks_, *batch, *proxies, url, uid, option, ctx_.first, timeout_);
  co_await batch->Wait();
  log::Debugln("Finish A Health Checking {%s}", uid);
  co_return true;
}

void HealthCheck::RegisterHealthCheckTask(const std::string& raw_url, const constant::StatusRanges& expected,
                                          const std::string& filter, std::uint32_t interval_s) {
  const std::string url = Trim(raw_url);
  if (url.empty() || url == url_) {
    log::Debugln("ignore invalid health check url: %s", url);
    return;
  }
  std::lock_guard lk(mu_);
  std::uint32_t none = 0;
  // Succeeds only while the interval is 0: registering 300 and then 60 leaves 300.
  interval_s_.compare_exchange_strong(none, interval_s);
  auto it = extra_.find(url);
  if (it != extra_.end()) {
    // A known URL keeps its first expected status and only gains patterns. An empty filter does
    // not widen it: after A, still only A is tested.
    if (!filter.empty()) AddFilters(filter, it->second);
    log::Debugln("health check url: %s exists", url);
    return;
  }
  ExtraOption option{expected, {}};
  AddFilters(filter, option);
  extra_.emplace(url, std::move(option));
}

void HealthCheck::Touch() { last_touch_ns_.store(SteadyNanos()); }

void HealthCheck::Close() {
  // Cancels the tests' parent context and wakes the ticker before the group is stopped. The
  // destructor runs this again after an explicit Close, so the steps must bear repetition.
  ctx_.second();
  closed_.Set();
  tasks_.Stop();
}

void HealthCheck::SetProxies(std::vector<constant::ProxyPtr> proxies) {
  auto list = std::make_shared<const std::vector<constant::ProxyPtr>>(std::move(proxies));
  std::lock_guard lk(mu_);
  proxies_ = std::move(list);
}

std::map<std::string, HealthCheck::ExtraOption> HealthCheck::Extra() const {
  std::lock_guard lk(mu_);
  return extra_;
}

}  // namespace harlix::adapter::provider
