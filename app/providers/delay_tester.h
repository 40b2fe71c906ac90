// Delay tests of nodes: each name is resolved to the node that carries the
// traffic, all are marked as running in one change, and the tests run through
// the core with at most 24 in flight. A delay epoch makes results of tests
// started before the last clearDelay fall on the floor.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/common/app_error.h"
#include "app/common/debouncer.h"
#include "app/providers/delay_store.h"

namespace norvane {

class DelayTester {
 public:
  static constexpr std::size_t kMaxInFlight = 24;

  // One test through the core: the delay of `proxyName` against `testUrl`,
  // or the failure of the exchange.
  using Probe = std::function<QCoro::Task<Outcome<Delay>>(std::string testUrl, std::string proxyName)>;

  // The tester and the store must outlive every test started through them.
  DelayTester(ProviderContainer& container, DelayDataSource& store, Probe probe, Debouncer& debouncer);

  std::int64_t delayEpoch() const { return delayEpoch_; }
  // Stored unless `epoch` is given and the epoch has moved on since.
  void setDelay(const Delay& delay, std::optional<std::int64_t> epoch = std::nullopt);
  void setDelays(const std::vector<Delay>& delays, std::int64_t epoch);
  // Moves the epoch on, drops the pending group refresh and empties the map.
  void clearDelay();
  void addSortNum();
  // `url` when given and not empty, else the app's test URL.
  std::string getRealTestUrl(const std::optional<std::string>& url) const;

  // Tests the distinct nodes `proxies` resolve to; never fails on a test.
  QCoro::Task<> delayTest(std::vector<Proxy> proxies, std::optional<std::string> testUrl);
  // Tests the node one card shows; no re-sort follows.
  QCoro::Task<> proxyDelayTest(Proxy proxy, std::optional<std::string> testUrl);

 private:
  struct Entry {
    std::string name;
    std::string url;
  };
  QCoro::Task<> worker(std::shared_ptr<std::vector<Entry>> entries, std::shared_ptr<std::size_t> next,
                       std::int64_t epoch);
  QCoro::Task<Delay> getDelaySafely(std::string name, std::string url);
  std::map<std::string, std::string> currentSelectedMap() const;

  ProviderContainer& container_;
  DelayDataSource& store_;
  Probe probe_;
  Debouncer& debouncer_;
  std::int64_t delayEpoch_ = 0;
};

}  // namespace norvane
