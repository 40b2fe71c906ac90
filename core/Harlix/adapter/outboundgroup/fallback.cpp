/*
 * Implements a proxy group that sends traffic through the first member, in list order, that counts
 * as alive for the group's test URL. A hand-picked member takes precedence until it is found dead.
 * Dials, UDP and the queries behind Now and the JSON output all settle on a member through
 * FindAliveProxy, so a change there affects each of them. Stream dials go on through CountedDial
 * in GroupBase, which may start a health check after failures.
 */
#include "Harlix/adapter/outboundgroup/groups.h"
#include "Harlix/common/runtime/runtime.h"

namespace harlix::adapter::outboundgroup {

Fallback::Fallback(const GroupCommonOption& opt, GroupBaseOption base, GroupFilters filters)
    : GroupBase(std::move(base), std::move(filters)),
      disable_udp_(opt.disable_udp),
      test_url_(opt.url),
      expected_status_(opt.expected_status),
      hidden_(opt.hidden),
      icon_(opt.icon) {}

// Const, yet it may change selected_: a mere query such as Now can drop a dead choice. ClearIf is
// given the name that was read, not a blanket clear, because another caller may have stored a new
// choice meanwhile.
constant::ProxyPtr Fallback::FindAliveProxy(bool touch) const {
  auto members = GetProxies(touch);
  std::string selected = selected_.Load();
  for (const auto& m : members) {
    if (!selected.empty()) {
      if (m->Name() != selected) continue;
      if (m->AliveForTestUrl(test_url_)) return m;
      // The fixed choice is dropped for good once found dead.
      selected_.ClearIf(selected);
      // The local copy must be emptied too, or the name test above would skip the members that
      // follow the dead one.
      selected.clear();
      continue;
    }
    if (m->AliveForTestUrl(test_url_)) return m;
  }
  // With no live member the first is used anyway. front() is valid because GetProxies puts in a
  // substitute when the list is empty.
  return members.front();
}

Task<Result<constant::ConnPtr>> Fallback::DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  auto self = std::static_pointer_cast<Fallback>(shared_from_this());
  // Holds a shared pointer because the check can run in a task that outlives this dial.
  HealthCheckFunc hc = [self]() -> Task<void> { co_await self->HealthCheck(); };
  co_return co_await CountedDial(ctx, FindAliveProxy(true), metadata, std::move(hc));
}

Task<Result<constant::PacketConnPtr>> Fallback::ListenPacketContext(ContextPtr ctx,
                                                                    const constant::MetadataPtr& metadata) {
  auto pc = co_await FindAliveProxy(true)->ListenPacketContext(ctx, metadata);
  if (pc.has_value()) (*pc)->AppendToChains(*this);
  co_return pc;
}

// Queries pass false so that asking about the group does not touch its providers; the dials pass
// true.
bool Fallback::SupportUDP() const { return !disable_udp_ && FindAliveProxy(false)->SupportUDP(); }

bool Fallback::IsL3Protocol(const constant::MetadataPtr& metadata) const {
  return FindAliveProxy(false)->IsL3Protocol(metadata);
}

constant::ProxyPtr Fallback::Unwrap(const constant::MetadataPtr&, bool touch) { return FindAliveProxy(touch); }

std::string Fallback::Now() const { return FindAliveProxy(false)->Name(); }

Task<Error> Fallback::Set(const std::string& name) {
  constant::ProxyPtr member;
  for (const auto& m : GetProxies(false)) {
    if (m->Name() == name) member = m;
  }
  if (!member) co_return Error::New("proxy not exist");
  selected_.Store(name);
  if (!member->AliveForTestUrl(test_url_)) {
    // Awaited: returning first would let the next look at the group find
    // the member still dead and drop the user's choice.
    auto expected = common::utils::NewUnsignedRanges<std::uint16_t>(expected_status_);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    co_await member->URLTest(ctx, test_url_, expected.value_or(constant::StatusRanges{}));
    cancel();
  }
  co_return Error();
}

Result<std::string> Fallback::MarshalJSON() const {
  return GroupJSON(
      hidden_, icon_,
      {{"now", Now()}, {"testUrl", test_url_}, {"expectedStatus", expected_status_}, {"fixed", selected_.Load()}});
}

Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& opt, Providers providers) {
  GroupBaseOption base{opt.name,
                       constant::AdapterType::kFallback,
                       opt.filter,
                       opt.exclude_filter,
                       opt.exclude_type,
                       opt.test_timeout,
                       opt.max_failed_times,
                       std::move(providers)};
  // Compiled before construction, since a constructor cannot return the error and base is moved
  // away below.
  auto filters = GroupBase::CompileFilters(base);
  if (!filters.has_value()) return Fail(filters.error());
  return std::make_shared<Fallback>(opt, std::move(base), std::move(*filters));
}

}  // namespace harlix::adapter::outboundgroup
