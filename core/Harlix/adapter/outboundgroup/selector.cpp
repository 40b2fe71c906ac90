/*
 * Forwards traffic to one member chosen by name. Set stores the name, and SelectedProxy looks it
 * up in the current member list whenever a dial or a query needs the member, so no pointer to a
 * member is kept between calls. Dials touch the providers, while status queries pass false and
 * leave them untouched.
 */
#include "Harlix/adapter/outboundgroup/groups.h"

namespace harlix::adapter::outboundgroup {

Selector::Selector(const GroupCommonOption& opt, GroupBaseOption base, GroupFilters filters)
    : GroupBase(std::move(base), std::move(filters)),
      disable_udp_(opt.disable_udp),
      test_url_(opt.url),
      hidden_(opt.hidden),
      icon_(opt.icon) {}

// If the stored name is not among the members, the first one is used. The name is kept, so the
// choice returns once that member does. With duplicate names the first match wins. front() relies
// on GetProxies returning at least one member.
constant::ProxyPtr Selector::SelectedProxy(bool touch) const {
  auto members = GetProxies(touch);
  const std::string selected = selected_.Load();
  for (const auto& m : members) {
    if (m->Name() == selected) return m;
  }
  return members.front();
}

Task<Result<constant::ConnPtr>> Selector::DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  auto c = co_await SelectedProxy(true)->DialContext(ctx, metadata);
  if (c.has_value()) (*c)->AppendToChains(*this);
  co_return c;
}

Task<Result<constant::PacketConnPtr>> Selector::ListenPacketContext(ContextPtr ctx,
                                                                    const constant::MetadataPtr& metadata) {
  auto pc = co_await SelectedProxy(true)->ListenPacketContext(ctx, metadata);
  if (pc.has_value()) (*pc)->AppendToChains(*this);
  co_return pc;
}

bool Selector::SupportUDP() const { return !disable_udp_ && SelectedProxy(false)->SupportUDP(); }

bool Selector::IsL3Protocol(const constant::MetadataPtr& metadata) const {
  return SelectedProxy(false)->IsL3Protocol(metadata);
}

constant::ProxyPtr Selector::Unwrap(const constant::MetadataPtr&, bool touch) { return SelectedProxy(touch); }

std::string Selector::Now() const { return SelectedProxy(false)->Name(); }

// Accepts only a name in the current filtered list. On failure the earlier choice stays in force.
Task<Error> Selector::Set(const std::string& name) {
  for (const auto& m : GetProxies(false)) {
    if (m->Name() == name) {
      selected_.Store(name);
      co_return Error();
    }
  }
  co_return Error::New("proxy not exist");
}

Result<std::string> Selector::MarshalJSON() const {
  // The default URL is shown as empty, so only a URL that differs from it appears in the JSON.
  const std::string url = test_url_ == DefaultDelayTestURL() ? "" : test_url_;
  return GroupJSON(hidden_, icon_, {{"now", Now()}, {"testUrl", url}});
}

Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& opt, Providers providers) {
  GroupBaseOption base{opt.name,
                       constant::AdapterType::kSelector,
                       opt.filter,
                       opt.exclude_filter,
                       opt.exclude_type,
                       opt.test_timeout,
                       opt.max_failed_times,
                       std::move(providers)};
  // Filters must be compiled before `base` is moved into the group. A pattern that fails to
  // compile stops the group from being created.
  auto filters = GroupBase::CompileFilters(base);
  if (!filters.has_value()) return Fail(filters.error());
  return std::make_shared<Selector>(opt, std::move(base), std::move(*filters));
}

}  // namespace harlix::adapter::outboundgroup
