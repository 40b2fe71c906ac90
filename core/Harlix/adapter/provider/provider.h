// Proxy providers: named lists of proxies that groups draw their members
// from, each with its own health check. The compatible provider holds the
// list a group names itself.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Harlix/adapter/provider/healthcheck.h"
#include "Harlix/common/atomic/shared_value.h"
#include "Harlix/constant/provider/interface.h"

namespace harlix::adapter::provider {

// The part every proxy provider shares: name, list with its version, health
// check. The list and its version are replaced together as one snapshot.
class BaseProvider : public constant::provider::ProxyProvider {
 public:
  BaseProvider(std::string name, constant::provider::VehicleType vehicle, std::vector<constant::ProxyPtr> proxies,
               HealthCheckPtr hc);
  ~BaseProvider() override;

  const std::string& Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::kProxy; }
  constant::provider::VehicleType VehicleType() const override { return vehicle_; }
  // Starts the health check's ticker when it has an interval.
  Task<Error> Initial() override;
  Task<Error> Update() override { co_return Error(); }
  int Count() const override;
  Task<void> HealthCheck() override;
  std::string HealthCheckURL() const override { return hc_->Url(); }
  std::vector<constant::ProxyPtr> Proxies() const override;
  void RegisterHealthCheckTask(const std::string& url, const constant::StatusRanges& expected,
                               const std::string& filter, std::uint32_t interval_s) override;
  void Touch() override { hc_->Touch(); }
  std::uint32_t Version() const override;

  // Stops the health check (once).
  Error Close();
  // {"name", "type", "vehicleType", "proxies", "testUrl", "expectedStatus",
  // "updatedAt", "subscriptionInfo" (file and HTTP providers that have it)}.
  Result<std::string> MarshalJSON() const;
  // When the list was last loaded; the zero time for a group's own list.
  virtual std::chrono::system_clock::time_point UpdatedAt() const { return {}; }
  // The subscription figures as a JSON object text; empty when none.
  virtual std::string SubscriptionJSON() const { return ""; }
  const HealthCheckPtr& Check() const { return hc_; }

 protected:
  // Installs a new list: a new version, the health check's list, and a check
  // when the health check runs on its own.
  void SetProxies(std::vector<constant::ProxyPtr> proxies);
  // Installs the list used until the first load, without a new version.
  void InstallInitial(std::vector<constant::ProxyPtr> proxies);

 private:
  struct Snapshot {
    std::vector<constant::ProxyPtr> proxies;
    std::uint32_t version = 0;
  };
  std::shared_ptr<const Snapshot> Load() const { return snapshot_.LoadBox(); }

  const std::string name_;
  const constant::provider::VehicleType vehicle_;
  common::atomic::SharedValue<Snapshot> snapshot_;
  HealthCheckPtr hc_;
  std::atomic<bool> closed_{false};
};

// A group's own member list: fixed, version 0.
class CompatibleProvider final : public BaseProvider {
 public:
  CompatibleProvider(std::string name, std::vector<constant::ProxyPtr> proxies, HealthCheckPtr hc)
      : BaseProvider(std::move(name), constant::provider::VehicleType::kCompatible, std::move(proxies), std::move(hc)) {
  }
};

// "provider need one proxy at least" for an empty list.
Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name,
                                                                  std::vector<constant::ProxyPtr> proxies,
                                                                  HealthCheckPtr hc);

}  // namespace harlix::adapter::provider
