// What every proxy group shares: identity, the member list drawn from its
// providers (filters, exclusions, cache by provider version), counting of
// dial failures that starts a health check, the delay test of all members.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Harlix/adapter/outbound/base.h"
#include "Harlix/adapter/provider/name_pattern.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/constant/provider/interface.h"

namespace harlix::adapter::outboundgroup {

// The default delay-test URL of the engine's current settings.
std::string DefaultDelayTestURL();

// Groups that can be switched by hand (select, fallback, url-test).
class SelectAble {
 public:
  virtual ~SelectAble() = default;
  // Takes `name` without any check; an empty name clears the choice.
  virtual void ForceSet(const std::string& name) = 0;
  // "proxy not exist" when no member has that name. Completes once the
  // choice is in force (a group may test the member first); `name` must
  // outlive the task.
  virtual Task<Error> Set(const std::string& name) = 0;
};

// A group's compiled filters: one pattern per backtick-separated part (not
// trimmed), and the excluded type texts split at "|".
struct GroupFilters {
  std::vector<provider::NamePattern> filter;
  std::vector<provider::NamePattern> exclude_filter;
  std::optional<std::vector<std::string>> exclude_type;
};

struct GroupBaseOption {
  std::string name;
  constant::AdapterType type;
  std::string filter;          // patterns joined by backticks
  std::string exclude_filter;  // likewise
  std::string exclude_type;    // type texts joined by "|"
  int test_timeout_ms = 0;     // 0: 5000
  int max_failed_times = 0;    // 0: 5
  std::vector<constant::provider::ProxyProviderPtr> providers;
};

class GroupBase : public outbound::Base, public constant::Group {
 public:
  // A pattern that does not compile is an error naming the group.
  static Result<GroupFilters> CompileFilters(const GroupBaseOption& opt);

  GroupBase(GroupBaseOption opt, GroupFilters filters);

  // The members, never empty: with nothing left after filtering, the
  // tunnel's "COMPATIBLE" proxy alone (not cached).
  std::vector<constant::ProxyPtr> GetProxies(bool touch) const;
  void Touch() override;
  // Every member's delay for `url`; "get delay: all proxies timeout" with an
  // empty map when none answered.
  Task<Result<std::map<std::string, std::uint16_t>>> URLTest(ContextPtr ctx, const std::string& url,
                                                             const constant::StatusRanges& expected) override;

  const std::vector<constant::provider::ProxyProviderPtr>& Providers() const { return providers_; }
  int FailedTimes() const;

 protected:
  using HealthCheckFunc = std::function<Task<void>()>;

  // Counts a failed dial of a member of `type` (beside the caller, in a task
  // of its own) and runs `health_check` when failures pile up.
  void OnDialFailed(constant::AdapterType type, const Error& err, HealthCheckFunc health_check);
  void OnDialSuccess();
  // Runs every provider's health check at once and waits for all.
  Task<void> HealthCheck();
  // Dials `member`, counts the outcome (also of a handshake that happens on
  // the first write) and stamps the group on the chain.
  // The JSON keys every group writes ("all", "hidden", "icon", "type"),
  // plus `extra`, as one object with its keys in ascending order.
  Result<std::string> GroupJSON(bool hidden, const std::string& icon,
                                const std::map<std::string, std::string>& extra) const;
  Task<Result<constant::ConnPtr>> CountedDial(ContextPtr ctx, constant::ProxyPtr member,
                                              const constant::MetadataPtr& metadata, HealthCheckFunc health_check);

 private:
  std::vector<constant::ProxyPtr> BuildList() const;

  GroupFilters filters_;
  std::vector<constant::provider::ProxyProviderPtr> providers_;

  mutable std::mutex failed_test_mux_;
  int failed_times_ = 0;   // guarded by failed_test_mux_
  TimePoint failed_time_;  // guarded by failed_test_mux_
  std::atomic<bool> failed_testing_{false};
  const Duration test_timeout_;
  const int max_failed_times_;

  mutable std::mutex get_proxies_mutex_;
  mutable std::vector<std::uint32_t> provider_versions_;      // guarded by get_proxies_mutex_
  mutable std::vector<constant::ProxyPtr> provider_proxies_;  // guarded by get_proxies_mutex_

  // The health checks that failed dials start.
  TaskGroup tasks_;
};

}  // namespace harlix::adapter::outboundgroup
