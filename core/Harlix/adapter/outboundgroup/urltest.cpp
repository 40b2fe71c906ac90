/*
 * Sends traffic to the member with the lowest measured delay, unless a pinned one is alive.
 * Compute makes the choice from the delays recorded for the group's test URL, and Fast caches it
 * for a short window so that a burst of dials does not repeat the scan. The cached choice and the
 * last fast node are guarded by fast_mu_. Pinning a member or running a group health check drops
 * the cache, so the next call chooses again.
 */
#include "Harlix/adapter/outboundgroup/groups.h"

namespace harlix::adapter::outboundgroup {
namespace {
constexpr auto kChoiceWindow = std::chrono::seconds(10);
}

URLTestGroup::URLTestGroup(const GroupCommonOption& opt, GroupBaseOption base, GroupFilters filters,
                           std::uint16_t tolerance)
    : GroupBase(std::move(base), std::move(filters)),
      test_url_(opt.url),
      expected_status_(opt.expected_status),
      tolerance_(tolerance),
      disable_udp_(opt.disable_udp),
      hidden_(opt.hidden),
      icon_(opt.icon) {}

// Must run with fast_mu_ held, because it writes fast_node_. It also relies on GetProxies
// returning at least one member.
constant::ProxyPtr URLTestGroup::Compute(bool touch) const {
  auto members = GetProxies(touch);
  const std::string selected = selected_.Load();
  // A pinned member wins whatever its delay, but only while alive. When it is dead the pin stays
  // stored and the delay comparison below decides, so the pin takes effect again once the member
  // recovers.
  if (!selected.empty()) {
    for (const auto& m : members) {
      if (m->Name() == selected && m->AliveForTestUrl(test_url_)) {
        fast_node_ = m;
        return m;
      }
    }
  }
  constant::ProxyPtr candidate = members.front();
  std::uint16_t candidate_delay = candidate->LastDelayForTestUrl(test_url_);
  for (size_t i = 1; i < members.size(); ++i) {
    const auto& m = members[i];
    if (!m->AliveForTestUrl(test_url_)) continue;
    const std::uint16_t d = m->LastDelayForTestUrl(test_url_);
    // Strictly less, so on equal delays the earlier member stays the candidate.
    if (d < candidate_delay) {
      candidate = m;
      candidate_delay = d;
    }
  }
  // Matched by name, since a member may have left the list after a provider update.
  const bool present = fast_node_ && std::any_of(members.begin(), members.end(), [&](const constant::ProxyPtr& m) {
                         return m->Name() == fast_node_->Name();
                       });
  if (!present || !fast_node_->AliveForTestUrl(test_url_)) {
    // Tolerance keeps the group from hopping between members of similar speed. With a candidate at
    // 100 and a tolerance of 50, a current node at 150 stays and one at 151 is replaced. The sum
    // is taken in 32 bits, so 65535 + 50 does not wrap.
    fast_node_ = candidate;
  } else if (static_cast<std::uint32_t>(fast_node_->LastDelayForTestUrl(test_url_)) >
             static_cast<std::uint32_t>(candidate_delay) + tolerance_) {
    fast_node_ = candidate;
  }
  return fast_node_;
}

constant::ProxyPtr URLTestGroup::Fast(bool touch) const {
  constant::ProxyPtr choice;
  bool shared = false;
  {
    std::lock_guard lk(fast_mu_);
    if (shared_choice_ && Clock::now() - shared_at_ < kChoiceWindow) {
      choice = shared_choice_;
      shared = true;
    } else {
      choice = Compute(touch);
      shared_choice_ = choice;
      shared_at_ = Clock::now();
    }
  }
  // A cached choice skips GetProxies and with it the touch, so the providers are touched here,
  // after the lock is released.
  if (shared && touch) {
    for (const auto& p : Providers()) p->Touch();
  }
  return choice;
}

// The first reset makes dials during the check choose afresh. The second drops whatever they
// cached from partly updated results. The lock is released before co_await, so it is not held
// while the coroutine is suspended.
Task<void> URLTestGroup::GroupHealthCheck() {
  {
    std::lock_guard lk(fast_mu_);
    shared_choice_.reset();
  }
  co_await HealthCheck();
  std::lock_guard lk(fast_mu_);
  shared_choice_.reset();
}

Task<Result<constant::ConnPtr>> URLTestGroup::DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  // The callback owns a reference, so the group outlives a check started after this dial. This
  // requires the group to be held by a shared_ptr.
  auto self = std::static_pointer_cast<URLTestGroup>(shared_from_this());
  HealthCheckFunc hc = [self]() -> Task<void> { co_await self->GroupHealthCheck(); };
  co_return co_await CountedDial(ctx, Fast(true), metadata, std::move(hc));
}

Task<Result<constant::PacketConnPtr>> URLTestGroup::ListenPacketContext(ContextPtr ctx,
                                                                        const constant::MetadataPtr& metadata) {
  // Kept in a local so that a failure is reported with the type of the member that was used. A
  // second call to Fast could return another one.
  auto member = Fast(true);
  auto pc = co_await member->ListenPacketContext(ctx, metadata);
  if (!pc.has_value()) {
    auto self = std::static_pointer_cast<URLTestGroup>(shared_from_this());
    HealthCheckFunc hc = [self]() -> Task<void> { co_await self->GroupHealthCheck(); };
    OnDialFailed(member->Type(), pc.error(), std::move(hc));
    co_return pc;
  }
  (*pc)->AppendToChains(*this);
  co_return pc;
}

bool URLTestGroup::SupportUDP() const { return !disable_udp_ && Fast(false)->SupportUDP(); }

bool URLTestGroup::IsL3Protocol(const constant::MetadataPtr& metadata) const {
  return Fast(false)->IsL3Protocol(metadata);
}

constant::ProxyPtr URLTestGroup::Unwrap(const constant::MetadataPtr&, bool touch) { return Fast(touch); }

std::string URLTestGroup::Now() const { return Fast(false)->Name(); }

Task<Error> URLTestGroup::Set(const std::string& name) {
  for (const auto& m : GetProxies(false)) {
    if (m->Name() == name) {
      ForceSet(name);
      co_return Error();
    }
  }
  co_return Error::New("proxy not exist");
}

// The name is stored before the cache is dropped. In the reverse order a concurrent Fast could
// cache the old choice for another window. Membership is not checked here: Compute ignores an
// unknown name, and an empty one removes the pin.
void URLTestGroup::ForceSet(const std::string& name) {
  selected_.Store(name);
  std::lock_guard lk(fast_mu_);
  shared_choice_.reset();
}

// The caller's URL is ignored, because Compute reads aliveness and delay under test_url_ and
// results for another URL would not affect the choice.
Task<Result<std::map<std::string, std::uint16_t>>> URLTestGroup::URLTest(ContextPtr ctx, const std::string&,
                                                                         const constant::StatusRanges& expected) {
  co_return co_await GroupBase::URLTest(ctx, test_url_, expected);
}

Result<std::string> URLTestGroup::MarshalJSON() const {
  // "fixed" is the stored pin and "now" the member in use. They differ while the pinned member is
  // dead.
  return GroupJSON(
      hidden_, icon_,
      {{"now", Now()}, {"testUrl", test_url_}, {"expectedStatus", expected_status_}, {"fixed", selected_.Load()}});
}

Result<std::shared_ptr<URLTestGroup>> NewURLTest(const GroupCommonOption& opt, Providers providers,
                                                 std::uint16_t tolerance) {
  GroupBaseOption base{opt.name,
                       constant::AdapterType::kURLTest,
                       opt.filter,
                       opt.exclude_filter,
                       opt.exclude_type,
                       opt.test_timeout,
                       opt.max_failed_times,
                       std::move(providers)};
  auto filters = GroupBase::CompileFilters(base);
  if (!filters.has_value()) return Fail(filters.error());
  return std::make_shared<URLTestGroup>(opt, std::move(base), std::move(*filters), tolerance);
}

}  // namespace harlix::adapter::outboundgroup
