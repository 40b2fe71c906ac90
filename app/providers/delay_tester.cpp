/*
 * Turns a list of proxies into distinct pairs of node and URL, marks them as running with delay 0,
 * then probes them through a limited number of coroutine workers. A test reads the epoch before
 * its first wait and compares it again before it stores an answer, so clearDelay silences tests
 * under way without cancelling them. A failed probe comes back as delay -1.
 */
#include "app/providers/delay_tester.h"

#include <set>

#include "app/applog/diagnostic_log.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/proxy_sort.h"

namespace norvane {

DelayTester::DelayTester(ProviderContainer& container, DelayDataSource& store, Probe probe, Debouncer& debouncer)
    : container_(container), store_(store), probe_(std::move(probe)), debouncer_(debouncer) {}

void DelayTester::setDelay(const Delay& delay, std::optional<std::int64_t> epoch) {
  if (epoch && *epoch != delayEpoch_) return;
  store_.setDelay(delay);
}

void DelayTester::setDelays(const std::vector<Delay>& delays, std::int64_t epoch) {
  if (epoch == delayEpoch_) store_.setDelays(delays);
}

void DelayTester::clearDelay() {
  // Probes already sent still run to their end; the new epoch makes their answers count for
  // nothing and keeps the workers from taking further entries.
  ++delayEpoch_;
  debouncer_.cancel(FunctionTag::updateDelay);
  store_.setValue({});
}

void DelayTester::addSortNum() { norvane::addSortNum(container_); }

std::string DelayTester::getRealTestUrl(const std::optional<std::string>& url) const {
  if (url && !url->empty()) return *url;
  return container_.read(appSettingProvider()).testUrl;
}

std::map<std::string, std::string> DelayTester::currentSelectedMap() const {
  const auto& config = container_.globalState().config;
  const auto profile = getProfile(config.profiles, config.currentProfileId);
  // Without a current profile the map is empty, so groups are resolved with no stored choice.
  return profile ? profile->selectedMap : std::map<std::string, std::string>{};
}

QCoro::Task<> DelayTester::delayTest(std::vector<Proxy> proxies, std::optional<std::string> testUrl) {
  const auto epoch = delayEpoch_;
  const auto groups = container_.globalState().appState.groups;
  const auto selectedMap = currentSelectedMap();
  const auto realUrl = getRealTestUrl(testUrl);

  auto entries = std::make_shared<std::vector<Entry>>();
  std::set<std::pair<std::string, std::string>> seen;
  std::set<std::string> names;
  for (const Proxy& proxy : proxies) {
    // A repeated name is skipped before the group walk; the second filter below catches different
    // names that resolve to the same node and URL.
    if (!names.insert(proxy.name).second) continue;
    const auto state = computeRealSelectedProxyState(proxy.name, groups, selectedMap);
    if (state.proxyName.empty()) continue;
    const auto url = effectiveTestUrl(state, realUrl);
    if (seen.emplace(state.proxyName, url).second) entries->push_back(Entry{state.proxyName, url});
  }
  if (entries->empty() || epoch != delayEpoch_) co_return;

  std::vector<Delay> running;
  running.reserve(entries->size());
  for (const Entry& entry : *entries) running.push_back(Delay{entry.name, entry.url, 0});
  // This publishes at once instead of queueing, so the running marks are in the map before the
  // first worker can store an answer.
  setDelays(running, epoch);

  // Workers share one next-entry counter: tests start in list order and a
  // worker takes the next entry as soon as its test ends. Tasks start at once,
  // so awaiting them one after the other waits for all.
  auto next = std::make_shared<std::size_t>(0);
  std::vector<QCoro::Task<>> workers;
  // Three entries start three workers, a hundred start 24.
  const auto count = std::min(entries->size(), kMaxInFlight);
  workers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) workers.push_back(worker(entries, next, epoch));
  for (auto& task : workers) co_await task;

  if (epoch == delayEpoch_ && container_.read(proxiesStyleSettingProvider()).sortType == ProxiesSortType::delay) {
    addSortNum();
  }
}

QCoro::Task<> DelayTester::worker(std::shared_ptr<std::vector<Entry>> entries, std::shared_ptr<std::size_t> next,
                                  std::int64_t epoch) {
  while (epoch == delayEpoch_ && *next < entries->size()) {
    // No co_await lies between the bound check and this increment, so workers resumed on one
    // thread cannot take the same entry. The entry is copied because it is used across the wait.
    const Entry entry = (*entries)[(*next)++];
    const Delay answer = co_await getDelaySafely(entry.name, entry.url);
    if (epoch == delayEpoch_) store_.setDelay(answer);
  }
}

QCoro::Task<> DelayTester::proxyDelayTest(Proxy proxy, std::optional<std::string> testUrl) {
  const auto epoch = delayEpoch_;
  const auto groups = container_.globalState().appState.groups;
  const auto state = computeRealSelectedProxyState(proxy.name, groups, currentSelectedMap());
  if (state.proxyName.empty()) co_return;
  const auto url = effectiveTestUrl(state, getRealTestUrl(testUrl));
  // The mark goes through the queue here, so an answer that arrives before the flush replaces the
  // 0 before it is ever published.
  setDelay(Delay{state.proxyName, url, 0}, epoch);
  const Delay answer = co_await getDelaySafely(state.proxyName, url);
  setDelay(answer, epoch);
}

// The strings are taken by value so that they live in the coroutine frame across the wait; they
// are needed again for the log and the -1 result.
QCoro::Task<Delay> DelayTester::getDelaySafely(std::string name, std::string url) {
  QString failure;
  try {
    // The probe takes the URL first and the name second, the reverse of this method and of Delay.
    // Both are strings, so a swap would still compile.
    auto answer = co_await probe_(url, name);
    if (answer) co_return std::move(*answer);
    failure = answer.error().describe();
  } catch (const std::exception& error) {
    failure = QString::fromUtf8(error.what());
  }
  CommonPrint::instance().log(QStringLiteral("Delay test failed for %1: %2").arg(QString::fromStdString(name), failure),
                              LogLevel::warning);
  co_return Delay{name, url, -1};
}

}  // namespace norvane
