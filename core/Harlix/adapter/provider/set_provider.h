// Providers whose list comes from content: a file or a download kept current
// by a fetcher (ProxySetProvider), or the entry's own payload (InlineProvider).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Harlix/adapter/provider/provider.h"
#include "Harlix/adapter/provider/proxies_parser.h"
#include "Harlix/adapter/provider/subscription_info.h"
#include "Harlix/component/resource/fetcher.h"

namespace harlix::adapter::provider {

class ProxySetProvider final : public BaseProvider, public std::enable_shared_from_this<ProxySetProvider> {
 public:
  ProxySetProvider(std::string name, std::shared_ptr<constant::provider::Vehicle> vehicle, HealthCheckPtr hc);
  ~ProxySetProvider() override;

  // The health check's ticker, the fetcher's first load (then its refresh
  // loop or file watcher), the stored subscription figures, and the close of
  // live connections that run through this provider's proxies.
  Task<Error> Initial() override;
  // One fetch now; only its error.
  Task<Error> Update() override;
  Error Close();
  std::optional<SubscriptionInfo> Subscription() const;
  std::chrono::system_clock::time_point UpdatedAt() const override { return fetcher_->UpdatedAt(); }
  std::string SubscriptionJSON() const override;
  const std::shared_ptr<component::resource::Fetcher>& Fetcher() const { return fetcher_; }

  // Set-up by NewProxySetProvider.
  Error Setup(Duration interval, ProxiesParser parser, const structure::List* payload);

 private:
  std::shared_ptr<constant::provider::Vehicle> vehicle_;
  std::shared_ptr<component::resource::Fetcher> fetcher_;
  mutable std::mutex sub_mu_;
  std::optional<SubscriptionInfo> subscription_;
};

class InlineProvider final : public BaseProvider {
 public:
  InlineProvider(std::string name, std::vector<constant::ProxyPtr> proxies, HealthCheckPtr hc)
      : BaseProvider(std::move(name), constant::provider::VehicleType::kInline, std::move(proxies), std::move(hc)),
        update_at_(std::chrono::system_clock::now()) {}
  Task<Error> Update() override;
  std::chrono::system_clock::time_point UpdatedAt() const override;

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point update_at_;
};

Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string name, Duration interval,
                                                              const structure::List* payload, ProxiesParser parser,
                                                              std::shared_ptr<constant::provider::Vehicle> vehicle,
                                                              HealthCheckPtr hc);
Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name, const structure::List& payload,
                                                          ProxiesParser parser, HealthCheckPtr hc);

}  // namespace harlix::adapter::provider
