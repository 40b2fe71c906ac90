// The delay testing of one provider's proxies: its own test URL plus the
// URLs groups register, on a ticker and on demand, single-flight and at most
// 10 tests at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/singledo/singledo.h"
#include "Harlix/constant/adapters.h"

namespace harlix::adapter::provider {

// Tests that run at once within one check, across all its URLs.
inline constexpr int kHealthCheckConcurrency = 10;

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  struct ExtraOption {
    constant::StatusRanges expected_status;
    std::set<std::string> filters;  // name patterns; empty: every proxy
  };

  HealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, std::uint32_t timeout_ms,
              std::uint32_t interval_s, bool lazy, constant::StatusRanges expected_status);
  ~HealthCheck();

  // The ticker: a check at once (lazy or not), then one per interval,
  // skipped while lazy and not touched within the interval. Runs until
  // Close; started by the provider when Auto().
  void Start();
  // One check now; a check that ended less than 1 s ago counts as this one,
  // and a running check is joined instead of starting another.
  Task<void> Check();
  // The same as a task of the check's own, ended by Close.
  void CheckInBackground();
  // Adds a group's test URL (its filter patterns joined by backticks); the
  // first registration sets the interval when the check has none.
  void RegisterHealthCheckTask(const std::string& url, const constant::StatusRanges& expected,
                               const std::string& filter, std::uint32_t interval_s);
  void Touch();
  bool Auto() const { return interval_s_.load() != 0; }
  // Stops the ticker and ends every running test.
  void Close();
  void SetProxies(std::vector<constant::ProxyPtr> proxies);

  const std::string& Url() const { return url_; }
  const constant::StatusRanges& ExpectedStatus() const { return expected_status_; }
  std::uint32_t IntervalSeconds() const { return interval_s_.load(); }
  std::map<std::string, ExtraOption> Extra() const;

 private:
  using ProxyList = std::shared_ptr<const std::vector<constant::ProxyPtr>>;
  Task<void> Process();
  Task<bool> RunCheck(ProxyList proxies);

  std::pair<ContextPtr, CancelFunc> ctx_;
  const std::string url_;
  mutable std::mutex mu_;  // guards extra_ and proxies_
  std::map<std::string, ExtraOption> extra_;
  ProxyList proxies_;
  std::atomic<std::uint32_t> interval_s_;
  const bool lazy_;
  const constant::StatusRanges expected_status_;
  std::atomic<std::int64_t> last_touch_ns_{0};  // steady clock; 0: never
  common::singledo::Single<bool> single_do_{std::chrono::seconds(1)};
  const Duration timeout_;
  Event closed_;
  TaskGroup tasks_;
};
using HealthCheckPtr = std::shared_ptr<HealthCheck>;

// `timeout_ms` 0 means 5000 ms; an empty `url` means no periodic checks.
HealthCheckPtr NewHealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, std::uint32_t timeout_ms,
                              std::uint32_t interval_s, bool lazy, constant::StatusRanges expected_status);

}  // namespace harlix::adapter::provider
