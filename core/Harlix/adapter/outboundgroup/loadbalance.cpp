/*
 * Spreads connections over the members of a group by a strategy chosen when the group is built.
 * NewLoadBalance turns the strategy's name into a function, and LoadBalance calls it with the
 * current member list for each dial, packet connection or query. Hashing strategies derive a key
 * from the metadata with GetKey or GetKeyWithSrcAndDst and map it to an index with JumpHash.
 * Rotation and sticky choices live in state held by the function itself, and the member list
 * passed in must not be empty.
 */
#include <libpsl.h>

#include <chrono>

#include "Harlix/adapter/outboundgroup/groups.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/lru/cache.h"
#include "Harlix/common/utils/map_hash.h"

namespace harlix::adapter::outboundgroup {
namespace {

// Number of hashed picks before the list is searched in order.
constexpr int kConsistentTries = 5;
// Counts the stored or first drawn member too, so at most three redraws are looked at after it.
constexpr int kStickyTries = 4;
constexpr std::int64_t kStickyEntries = 1000;
constexpr std::int64_t kStickyAgeSeconds = 600;

// The public-suffix list: the system's current file, else libpsl's own copy.
const psl_ctx_t* Psl() {
  // Loaded once, on first use, and kept for the life of the process; a newer list on the system is
  // seen after a restart.
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return ctx;
}

// Added to a key to make repeated draws for the same session land on different members.
std::uint64_t UnixNanos() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The same key gives the same member as long as the list length and the members' alive state stay
// the same.
LoadBalance::StrategyFn ConsistentHashing(std::string url) {
  return [url](const std::vector<constant::ProxyPtr>& proxies, const constant::MetadataPtr& metadata, bool) {
    std::uint64_t key = common::utils::MapHash(GetKey(metadata));
    const int n = static_cast<int>(proxies.size());
    // Adding 1 to the key gives an unrelated draw, though it may hit the same dead member again.
    for (int i = 0; i < kConsistentTries; ++i, ++key) {
      const auto& p = proxies[static_cast<size_t>(JumpHash(key, n))];
      if (p->AliveForTestUrl(url)) return p;
    }
    // The hashed picks can miss an alive member, so the whole list is searched before giving up.
    for (const auto& p : proxies) {
      if (p->AliveForTestUrl(url)) return p;
    }
    // With no member alive the first is still returned, so callers get a member to dial and not
    // null.
    return proxies.front();
  };
}

LoadBalance::StrategyFn RoundRobin(std::string url) {
  struct State {
    std::mutex mu;
    size_t index = 0;
  };
  // Held by shared pointer so that copies of the returned function advance one common rotation.
  auto st = std::make_shared<State>();
  return [url, st](const std::vector<constant::ProxyPtr>& proxies, const constant::MetadataPtr&, bool touch) {
    // Search and advance happen under one lock; otherwise two connections could read the same
    // index and take the same turn.
    std::lock_guard lk(st->mu);
    const size_t n = proxies.size();
    for (size_t i = 0; i < n; ++i) {
      const auto& p = proxies[(st->index + i) % n];
      if (p->AliveForTestUrl(url)) {
        // With n = 3, index 2 and member 2 dead, i = 1 picks member 0 and the index becomes (2 + 1
        // + 1) % 3 = 1. The remainder also brings an index left from a longer list back into
        // range.
        if (touch) st->index = (st->index + i + 1) % n;
        return p;
      }
    }
    return proxies.front();
  };
}

LoadBalance::StrategyFn StickySessions(std::string url) {
  auto cache = std::make_shared<common::lru::LruCache<std::uint64_t, int>>(
      std::vector<common::lru::Option>{common::lru::WithSize(kStickyEntries), common::lru::WithAge(kStickyAgeSeconds)});
  return [url, cache](const std::vector<constant::ProxyPtr>& proxies, const constant::MetadataPtr& metadata, bool) {
    const std::uint64_t key = common::utils::MapHash(GetKeyWithSrcAndDst(metadata));
    const int n = static_cast<int>(proxies.size());
    auto [stored, found] = cache->Get(key);
    // A stored index can be too large once the list has shrunk, for example 5 with three members
    // left; it is then drawn anew like a missing one.
    int index = (!found || stored >= n) ? JumpHash(key + UnixNanos(), n) : stored;
    for (int i = 0; i < kStickyTries; ++i) {
      const auto& p = proxies[static_cast<size_t>(index)];
      if (p->AliveForTestUrl(url)) {
        // Writes only when the choice is new or has changed.
        if (!found || stored != index) cache->Set(key, index);
        return p;
      }
      index = JumpHash(key + UnixNanos(), n);
    }
    // After the last try member 0 is stored and returned without an alive check, so the session's
    // next connection starts from it.
    cache->Set(key, 0);
    return proxies.front();
  };
}

}  // namespace

std::string GetKey(const constant::MetadataPtr& metadata) {
  if (!metadata) return "";
  if (!metadata->host.empty()) {
    // Must come before the domain lookup, which would cut an address at its dots as if it were a
    // name.
    if (netip::Addr::Parse(metadata->host).has_value()) return metadata->host;
    const char* reg = psl_registrable_domain(Psl(), metadata->host.c_str());
    // The lookup gives null when the host has no registrable domain, as for a bare public suffix;
    // the destination address then serves as key.
    if (reg != nullptr) return reg;
  }
  if (metadata->dst_ip.IsValid()) return metadata->dst_ip.String();
  return "";
}

std::string GetKeyWithSrcAndDst(const constant::MetadataPtr& metadata) {
  if (!metadata) return "";
  return (metadata->src_ip.IsValid() ? metadata->src_ip.String() : "") + GetKey(metadata);
}

// Jumps forward through bucket numbers and returns the last one below `buckets`, so the result
// lies in 0 to buckets - 1, or is 0 when there are none.
int JumpHash(std::uint64_t key, int buckets) {
  std::int64_t b = 0;
  std::int64_t j = 0;
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    // The divisor lies between 1 and 2^31, so the factor is at least 1 and j is at least b + 1;
    // this is what makes the loop end.
    j = static_cast<std::int64_t>(static_cast<double>(b + 1) *
                                  (static_cast<double>(std::int64_t{1} << 31) / static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<int>(b);
}

Result<LoadBalance::StrategyFn> ParseStrategy(const std::string& strategy, const std::string& url) {
  if (strategy == "consistent-hashing") return ConsistentHashing(url);
  if (strategy == "round-robin") return RoundRobin(url);
  if (strategy == "sticky-sessions") return StickySessions(url);
  return Fail(Errorf("%s: %s", "unsupported strategy", strategy));
}

LoadBalance::LoadBalance(const GroupCommonOption& opt, GroupBaseOption base, GroupFilters filters, StrategyFn strategy)
    : GroupBase(std::move(base), std::move(filters)),
      disable_udp_(opt.disable_udp),
      strategy_fn_(std::move(strategy)),
      test_url_(opt.url),
      expected_status_(opt.expected_status),
      hidden_(opt.hidden),
      icon_(opt.icon) {}

constant::ProxyPtr LoadBalance::Unwrap(const constant::MetadataPtr& metadata, bool touch) {
  return strategy_fn_(GetProxies(touch), metadata, touch);
}

Task<Result<constant::ConnPtr>> LoadBalance::DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  // Keeps the group alive for as long as the health check callback exists. It needs the group to
  // be owned by a shared pointer, as NewLoadBalance arranges.
  auto self = std::static_pointer_cast<LoadBalance>(shared_from_this());
  HealthCheckFunc hc = [self]() -> Task<void> { co_await self->HealthCheck(); };
  co_return co_await CountedDial(ctx, Unwrap(metadata, true), metadata, std::move(hc));
}

Task<Result<constant::PacketConnPtr>> LoadBalance::ListenPacketContext(ContextPtr ctx,
                                                                       const constant::MetadataPtr& metadata) {
  auto pc = co_await Unwrap(metadata, true)->ListenPacketContext(ctx, metadata);
  // Packet connections bypass CountedDial, so the group adds itself to the chain here.
  if (pc.has_value()) (*pc)->AppendToChains(*this);
  co_return pc;
}

bool LoadBalance::IsL3Protocol(const constant::MetadataPtr& metadata) const {
  // Asks without touch so that a query does not use up a round-robin turn.
  return strategy_fn_(GetProxies(false), metadata, false)->IsL3Protocol(metadata);
}

Result<std::string> LoadBalance::MarshalJSON() const {
  return GroupJSON(hidden_, icon_, {{"testUrl", test_url_}, {"expectedStatus", expected_status_}});
}

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& opt, Providers providers,
                                                    const std::string& strategy) {
  // Parsed first, so an unknown strategy is reported before a bad filter.
  auto fn = ParseStrategy(strategy, opt.url);
  if (!fn.has_value()) return Fail(fn.error());
  GroupBaseOption base{opt.name,
                       constant::AdapterType::kLoadBalance,
                       opt.filter,
                       opt.exclude_filter,
                       opt.exclude_type,
                       opt.test_timeout,
                       opt.max_failed_times,
                       std::move(providers)};
  // Has to read base before it is moved into the group below.
  auto filters = GroupBase::CompileFilters(base);
  if (!filters.has_value()) return Fail(filters.error());
  return std::make_shared<LoadBalance>(opt, std::move(base), std::move(*filters), std::move(*fn));
}

}  // namespace harlix::adapter::outboundgroup
