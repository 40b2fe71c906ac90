// The provider contracts: proxy and rule providers, the vehicles their
// content comes from, and what providers may ask of the tunnel.
// Implementations: the proxy providers (outbound subsystem), the rule
// providers (tunnel subsystem), the vehicles (component/resource).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Harlix/common/runtime/context.h"
#include "Harlix/common/utils/callback.h"
#include "Harlix/common/utils/hash.h"
#include "Harlix/constant/adapters.h"
#include "Harlix/constant/provider/provider_type.h"
#include "Harlix/constant/rule.h"

namespace harlix::constant::provider {

class Provider {
 public:
  virtual ~Provider() = default;
  // The first load.
  virtual Task<Error> Initial() = 0;
  virtual const std::string& Name() const = 0;
  virtual ProviderType Type() const = 0;
  // Reloads from the vehicle.
  virtual Task<Error> Update() = 0;
  virtual provider::VehicleType VehicleType() const = 0;
};

class ProxyProvider : public Provider {
 public:
  virtual int Count() const = 0;
  // Runs a health check now; completes when it has.
  virtual Task<void> HealthCheck() = 0;
  virtual std::string HealthCheckURL() const = 0;
  virtual std::vector<ProxyPtr> Proxies() const = 0;
  // Adds a group's test to the provider's health check.
  virtual void RegisterHealthCheckTask(const std::string& url, const StatusRanges& expected, const std::string& filter,
                                       std::uint32_t interval_seconds) = 0;
  // Marks the provider as in use.
  virtual void Touch() = 0;
  // Changes whenever the proxy list changes.
  virtual std::uint32_t Version() const = 0;
};
using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

class RuleProvider : public Provider {
 public:
  virtual RuleBehavior Behavior() const = 0;
  virtual int Count() const = 0;
  virtual Task<bool> Match(Metadata& metadata, const RuleMatchHelper& helper) = 0;
  // Match's answer when it needs nothing awaited, for a caller that reads
  // the source side (`source`) or leaves resolution out (`no_resolve`);
  // none when Match would await (the host to resolve first, a rule that
  // awaits).
  virtual std::optional<bool> HitNow(const Metadata&, bool /*source*/, bool /*no_resolve*/) const {
    return std::nullopt;
  }
  // The parsed rule set, opaque to callers.
  virtual std::shared_ptr<const void> Strategy() const = 0;
};
using RuleProviderPtr = std::shared_ptr<RuleProvider>;

// Where a provider's content comes from.
class Vehicle {
 public:
  virtual ~Vehicle() = default;
  virtual const std::string& Path() const = 0;
  // The proxy to fetch through; empty for direct.
  virtual const std::string& Proxy() const = 0;
  struct Content {
    std::vector<std::uint8_t> bytes;
    common::utils::HashType hash;
  };
  // The content and its hash, given the previous content's hash.
  virtual Task<Result<Content>> Read(ContextPtr ctx, const common::utils::HashType& old_hash) = 0;
  virtual VehicleType Type() const = 0;
  // Empty for files.
  virtual const std::string& Url() const = 0;
  // Saves content to the path.
  virtual Error Write(std::span<const std::uint8_t> bytes) = 0;
};

// What providers may ask of the tunnel.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual std::map<std::string, ProxyProviderPtr> Providers() const = 0;
  virtual std::map<std::string, RuleProviderPtr> RuleProviders() const = 0;
  // The rule provider of that name in RuleProviders(), or null, without a
  // copy of the map where the tunnel can avoid it.
  virtual RuleProviderPtr FindRuleProvider(const std::string& name) const {
    const auto providers = RuleProviders();
    const auto it = providers.find(name);
    return it == providers.end() ? nullptr : it->second;
  }
  // A number that changes whenever the providers FindRuleProvider answers
  // may have changed; 0 when the tunnel keeps none (then every lookup asks).
  virtual std::uint64_t RuleProvidersVersion() const { return 0; }
  // Emitted whenever a rule provider has updated.
  virtual common::utils::Callback<RuleProviderPtr>& RuleUpdateCallback() = 0;
};

}  // namespace harlix::constant::provider
