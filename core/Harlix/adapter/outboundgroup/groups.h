// The proxy groups: select, fallback, url-test, load-balance and relay.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "Harlix/adapter/outboundgroup/groupbase.h"
#include "Harlix/adapter/outboundgroup/option.h"
#include "Harlix/common/singledo/singledo.h"

namespace harlix::adapter::outboundgroup {

using Providers = std::vector<constant::provider::ProxyProviderPtr>;

// A text read and replaced whole from many tasks.
class AtomicName {
 public:
  explicit AtomicName(std::string v = "") : v_(std::move(v)) {}
  std::string Load() const {
    std::lock_guard lk(mu_);
    return v_;
  }
  void Store(std::string v) {
    std::lock_guard lk(mu_);
    v_ = std::move(v);
  }
  // Clears the text when it still is `expected`.
  void ClearIf(const std::string& expected) {
    std::lock_guard lk(mu_);
    if (v_ == expected) v_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string v_;
};

// Traffic goes through the member chosen by hand (the first until then).
class Selector final : public GroupBase, public SelectAble {
 public:
  Selector(const GroupCommonOption& opt, GroupBaseOption base, GroupFilters filters);

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                            const constant::MetadataPtr& metadata) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::MetadataPtr& metadata) const override;
  Result<std::string> MarshalJSON() const override;
  constant::ProxyPtr Unwrap(const constant::MetadataPtr& metadata, bool touch) override;
  std::string Now() const;
  Task<Error> Set(const std::string& name) override;
  void ForceSet(const std::string& name) override { selected_.Store(name); }

 private:
  constant::ProxyPtr SelectedProxy(bool touch) const;

  const bool disable_udp_;
  AtomicName selected_{"COMPATIBLE"};
  const std::string test_url_;
  const bool hidden_;
  const std::string icon_;
};

// Traffic goes through the first member alive for the test URL; a member
// fixed by hand wins while it stays alive.
class Fallback final : public GroupBase, public SelectAble {
 public:
  Fallback(const GroupCommonOption& opt, GroupBaseOption base, GroupFilters filters);

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                            const constant::MetadataPtr& metadata) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::MetadataPtr& metadata) const override;
  Result<std::string> MarshalJSON() const override;
  constant::ProxyPtr Unwrap(const constant::MetadataPtr& metadata, bool touch) override;
  std::string Now() const;
  // Fixes the member; when it is not alive it is tested first (up to 5 s),
  // so that the next look at the group finds it alive if it is back.
  Task<Error> Set(const std::string& name) override;
  void ForceSet(const std::string& name) override { selected_.Store(name); }

 private:
  constant::ProxyPtr FindAliveProxy(bool touch) const;

  const bool disable_udp_;
  const std::string test_url_;
  mutable AtomicName selected_;
  const std::string expected_status_;
  const bool hidden_;
  const std::string icon_;
};

// Traffic goes through the member with the lowest delay, kept until
// another is faster by more than the tolerance; the choice is recomputed at
// most every 10 s.
class URLTestGroup final : public GroupBase, public SelectAble {
 public:
  URLTestGroup(const GroupCommonOption& opt, GroupBaseOption base, GroupFilters filters, std::uint16_t tolerance);

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                            const constant::MetadataPtr& metadata) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::MetadataPtr& metadata) const override;
  Result<std::string> MarshalJSON() const override;
  constant::ProxyPtr Unwrap(const constant::MetadataPtr& metadata, bool touch) override;
  std::string Now() const;
  Task<Error> Set(const std::string& name) override;
  void ForceSet(const std::string& name) override;
  // The group's own test URL, whatever `url` says.
  Task<Result<std::map<std::string, std::uint16_t>>> URLTest(ContextPtr ctx, const std::string& url,
                                                             const constant::StatusRanges& expected) override;
  // Forgets the shared choice around a health check of the providers.
  Task<void> GroupHealthCheck();

 private:
  constant::ProxyPtr Fast(bool touch) const;
  constant::ProxyPtr Compute(bool touch) const;

  mutable AtomicName selected_;
  const std::string test_url_;
  const std::string expected_status_;
  const std::uint16_t tolerance_;
  const bool disable_udp_;
  const bool hidden_;
  const std::string icon_;
  mutable std::mutex fast_mu_;  // guards fast_node_ and the shared choice
  mutable constant::ProxyPtr fast_node_;
  mutable constant::ProxyPtr shared_choice_;
  mutable TimePoint shared_at_;
};

// Every connection picks a member by a strategy among the alive ones.
class LoadBalance final : public GroupBase {
 public:
  using StrategyFn = std::function<constant::ProxyPtr(const std::vector<constant::ProxyPtr>& proxies,
                                                      const constant::MetadataPtr& metadata, bool touch)>;
  LoadBalance(const GroupCommonOption& opt, GroupBaseOption base, GroupFilters filters, StrategyFn strategy);

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                            const constant::MetadataPtr& metadata) override;
  bool SupportUDP() const override { return !disable_udp_; }
  bool IsL3Protocol(const constant::MetadataPtr& metadata) const override;
  Result<std::string> MarshalJSON() const override;
  constant::ProxyPtr Unwrap(const constant::MetadataPtr& metadata, bool touch) override;

 private:
  const bool disable_udp_;
  StrategyFn strategy_fn_;
  const std::string test_url_;
  const std::string expected_status_;
  const bool hidden_;
  const std::string icon_;
};

// The destination key of consistent hashing: an IP host as it is, else its
// registrable domain, else the destination address text, else "".
std::string GetKey(const constant::MetadataPtr& metadata);
// The source address text followed by GetKey.
std::string GetKeyWithSrcAndDst(const constant::MetadataPtr& metadata);
// Jump consistent hash of `key` into `buckets` buckets.
int JumpHash(std::uint64_t key, int buckets);
// "consistent-hashing", "round-robin" or "sticky-sessions" over `url`;
// "unsupported strategy: <text>" otherwise.
Result<LoadBalance::StrategyFn> ParseStrategy(const std::string& strategy, const std::string& url);

// Chains its members: the first member carries the connection to the
// second, and so on; the last speaks to the destination.
class Relay final : public GroupBase {
 public:
  Relay(const GroupCommonOption& opt, GroupBaseOption base, GroupFilters filters);

  std::string Addr() const override;
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                            const constant::MetadataPtr& metadata) override;
  bool SupportUDP() const override;
  Result<std::string> MarshalJSON() const override;

  struct Hops {
    std::vector<constant::ProxyPtr> hops;
    std::vector<constant::ProxyPtr> chain;
  };
  Hops Proxies(const constant::MetadataPtr& metadata, bool touch) const;

 private:
  const bool hidden_;
  const std::string icon_;
};

Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& opt, Providers providers);
Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& opt, Providers providers);
Result<std::shared_ptr<URLTestGroup>> NewURLTest(const GroupCommonOption& opt, Providers providers,
                                                 std::uint16_t tolerance = 0);
Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& opt, Providers providers,
                                                    const std::string& strategy);
Result<std::shared_ptr<Relay>> NewRelay(const GroupCommonOption& opt, Providers providers);

}  // namespace harlix::adapter::outboundgroup
