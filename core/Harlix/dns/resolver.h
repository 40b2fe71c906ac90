// The engine's resolver: upstream lists built from the configured
// nameservers (equal entries share one client), an answer cache with single
// flight, nameserver policies that send chosen domains to chosen upstreams,
// and fallback upstreams with their domain and address filters. NewResolver
// builds the general, proxy-server and direct resolvers of one configuration.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/singleflight/singleflight.h"
#include "Harlix/component/resolver/contracts.h"
#include "Harlix/component/trie/domain.h"
#include "Harlix/constant/rule.h"
#include "Harlix/dns/util.h"

namespace harlix::dns {

struct Policy {
  std::string Domain;  // a domain-trie pattern, used when there is no matcher
  std::shared_ptr<const constant::DomainMatcher> Matcher;
  std::vector<NameServer> NameServers;
};

struct Config {
  std::vector<NameServer> Main, Fallback, Default, ProxyServer, DirectServer;
  bool DirectFollowPolicy = false;
  bool IPv6 = false;
  std::uint32_t IPv6Timeout = 0;  // milliseconds; 0 waits 100 ms
  std::vector<std::shared_ptr<const constant::IpMatcher>> FallbackIPFilter;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> FallbackDomainFilter;
  std::vector<dns::Policy> Policy;
  std::string CacheAlgorithm;
  int CacheMaxSize = 0;
};

// Sends a domain to its upstreams; an empty list: the policy does not apply.
class dnsPolicy {
 public:
  virtual ~dnsPolicy() = default;
  virtual std::vector<dnsClientPtr> Match(const std::string& domain) const = 0;
};
using dnsPolicyPtr = std::shared_ptr<const dnsPolicy>;

class domainTriePolicy final : public dnsPolicy {
 public:
  explicit domainTriePolicy(component::trie::DomainTrie<std::vector<dnsClientPtr>> trie) : trie_(std::move(trie)) {}
  std::vector<dnsClientPtr> Match(const std::string& domain) const override;

 private:
  component::trie::DomainTrie<std::vector<dnsClientPtr>> trie_;
};

class domainMatcherPolicy final : public dnsPolicy {
 public:
  domainMatcherPolicy(std::shared_ptr<const constant::DomainMatcher> matcher, std::vector<dnsClientPtr> clients)
      : matcher_(std::move(matcher)), dnsClients_(std::move(clients)) {}
  std::vector<dnsClientPtr> Match(const std::string& domain) const override;

 private:
  std::shared_ptr<const constant::DomainMatcher> matcher_;
  std::vector<dnsClientPtr> dnsClients_;
};

class Resolvers;
struct Config;

// One resolver. Its lists, filters and policies are fixed after NewResolver;
// the cache and the single-flight group lock themselves, so every operation
// may run from many tasks at once. Upstream work runs in tasks of its own,
// bounded by 5 s, which may outlive the caller.
class Resolver final : public component::resolver::Resolver, public std::enable_shared_from_this<Resolver> {
 public:
  void ClearCache() override;
  // Answers through the cache (an expired entry with TTL 1 and a refresh in
  // the background), else through one merged upstream flight.
  Task<Result<MsgPtr>> ExchangeContext(ContextPtr ctx, MsgPtr query) override;
  bool Invalid() const override { return !main_.empty(); }
  // A addresses, then the AAAA addresses that arrive within the IPv6 wait.
  Task<Result<component::resolver::AddrList>> LookupIP(ContextPtr ctx, std::string host) override;
  Task<Result<component::resolver::AddrList>> LookupIPv4(ContextPtr ctx, std::string host) override;
  Task<Result<component::resolver::AddrList>> LookupIPv6(ContextPtr ctx, std::string host) override;
  void ResetConnection() override;
  Task<Result<std::vector<std::byte>>> ResolveECH(ContextPtr ctx, std::string host) override;
  // Ends the upstream work the resolver started (flights, refreshes, the
  // AAAA halves): their context is cancelled and later work is refused, so
  // questions still waiting for a flight are answered "context canceled".
  void Close() { tasks_.Stop(); }
  // The upstream work still running.
  int Running() const { return tasks_.Running(); }

  bool ipv6() const { return ipv6_; }
  Duration ipv6Timeout() const { return ipv6Timeout_; }
  const std::vector<dnsClientPtr>& main() const { return main_; }
  const std::vector<dnsClientPtr>& fallback() const { return fallback_; }
  const std::vector<dnsPolicyPtr>& policy() const { return policy_; }
  const std::shared_ptr<Resolver>& defaultResolver() const { return defaultResolver_; }
  dnsCache& cache() { return *cache_; }
  // Replaces the main upstreams; only while nobody else holds the resolver
  // (the start-up code gives the system resolver its one upstream this way).
  void SetMain(std::vector<dnsClientPtr> main) { main_ = std::move(main); }

 private:
  friend struct ResolverBuilder;
  friend std::shared_ptr<Resolvers> NewResolver(const Config& config);
  Resolver() = default;

  Task<Result<component::resolver::AddrList>> lookupIP(ContextPtr ctx, std::string host, std::uint16_t qtype);
  Task<Result<MsgPtr>> exchangeWithoutCache(ContextPtr ctx, MsgPtr query);
  Task<Result<MsgPtr>> ipExchange(ContextPtr ctx, MsgPtr query);
  std::vector<dnsClientPtr> matchPolicy(const Msg& query) const;
  bool shouldOnlyQueryFallback(const Msg& query) const;
  bool shouldIPFallback(const netip::Addr& ip) const;

  bool ipv6_ = false;
  Duration ipv6Timeout_{};
  std::vector<dnsClientPtr> main_;
  std::vector<dnsClientPtr> fallback_;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> fallbackDomainFilters_;
  std::vector<std::shared_ptr<const constant::IpMatcher>> fallbackIPFilters_;
  common::singleflight::Group<MsgPtr> group_;
  dnsCachePtr cache_;
  std::vector<dnsPolicyPtr> policy_;
  std::shared_ptr<Resolver> defaultResolver_;
  // The lookups that outlive the call that started them: the AAAA half of a
  // dual lookup, cache refreshes, and the waits for flights a caller left.
  TaskGroup tasks_;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// The general resolver with the optional proxy-server and direct ones.
// Every operation goes to the general resolver, except ClearCache and
// ResetConnection, which reach each of the three that exists.
class Resolvers final : public component::resolver::Resolver {
 public:
  Resolvers(ResolverPtr general, ResolverPtr proxy, ResolverPtr direct)
      : GeneralResolver(std::move(general)), ProxyResolver(std::move(proxy)), DirectResolver(std::move(direct)) {}

  void ClearCache() override;
  Task<Result<MsgPtr>> ExchangeContext(ContextPtr ctx, MsgPtr query) override {
    return GeneralResolver->ExchangeContext(std::move(ctx), std::move(query));
  }
  bool Invalid() const override { return GeneralResolver->Invalid(); }
  Task<Result<component::resolver::AddrList>> LookupIP(ContextPtr ctx, std::string host) override {
    return GeneralResolver->LookupIP(std::move(ctx), std::move(host));
  }
  Task<Result<component::resolver::AddrList>> LookupIPv4(ContextPtr ctx, std::string host) override {
    return GeneralResolver->LookupIPv4(std::move(ctx), std::move(host));
  }
  Task<Result<component::resolver::AddrList>> LookupIPv6(ContextPtr ctx, std::string host) override {
    return GeneralResolver->LookupIPv6(std::move(ctx), std::move(host));
  }
  void ResetConnection() override;
  Task<Result<std::vector<std::byte>>> ResolveECH(ContextPtr ctx, std::string host) override {
    return GeneralResolver->ResolveECH(std::move(ctx), std::move(host));
  }

  ResolverPtr GeneralResolver;
  ResolverPtr ProxyResolver;   // may be null
  ResolverPtr DirectResolver;  // may be null
};

std::shared_ptr<Resolvers> NewResolver(const Config& config);

// "should have one question at least"
const Error& ErrNoQuestion();
// "no ECH config found in DNS records"
const Error& ErrNoECH();

}  // namespace harlix::dns
