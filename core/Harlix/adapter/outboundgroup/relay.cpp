/*
 * Chains the members of a group so that traffic passes through them in order. Each call first
 * resolves the members to concrete proxies, keeping two lists: every proxy met on the way, for the
 * connection's chain record, and the non-direct hops that are really dialed. The hops before the
 * last are folded into one dialer, and the last hop then dials the target through it. With no hops
 * left the relay goes direct, and with one it uses that hop without building a dialer.
 */
#include "Harlix/adapter/outbound/builtin.h"
#include "Harlix/adapter/outboundgroup/groups.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/component/proxydialer/proxydialer.h"
#include "Harlix/log/log.h"

namespace harlix::adapter::outboundgroup {
namespace {

bool IsDirectHop(const constant::ProxyPtr& p) {
  const auto t = p->Type();
  return t == constant::AdapterType::kDirect || t == constant::AdapterType::kCompatible;
}

// The dialer through every hop but the last: the first hop reaches its
// server with a plain dialer, each later hop through the hops before it.
std::shared_ptr<constant::Dialer> ChainDialer(const std::vector<constant::ProxyPtr>& hops) {
  // For hops A, B, C the loop wraps A around the plain dialer, then B around that result, and
  // stops. C is left out because the caller dials with it.
  std::shared_ptr<constant::Dialer> d = std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer({}));
  for (size_t i = 0; i + 1 < hops.size(); ++i) d = component::proxydialer::New(hops[i], d, false);
  return d;
}

}  // namespace

Relay::Relay(const GroupCommonOption& opt, GroupBaseOption base, GroupFilters filters)
    : GroupBase(std::move(base), std::move(filters)), hidden_(opt.hidden), icon_(opt.icon) {}

// Follows Unwrap until it returns null, so nested groups end at a concrete proxy. For members S (a
// group now choosing A), a direct proxy D and B, chain is S, A, D, B while hops is A, B.
Relay::Hops Relay::Proxies(const constant::MetadataPtr& metadata, bool touch) const {
  Hops out;
  for (const auto& m : GetProxies(touch)) {
    out.chain.push_back(m);
    constant::ProxyPtr hop = m;
    while (auto inner = hop->Unwrap(metadata, touch)) {
      out.chain.push_back(inner);
      hop = inner;
    }
    if (!IsDirectHop(hop)) out.hops.push_back(hop);
  }
  return out;
}

Task<Result<constant::ConnPtr>> Relay::DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  Hops h = Proxies(metadata, true);
  if (h.hops.empty()) co_return co_await outbound::NewDirect()->DialContext(ctx, metadata);
  if (h.hops.size() == 1) co_return co_await h.hops.front()->DialContext(ctx, metadata);
  auto dialer = ChainDialer(h.hops);
  auto c = co_await h.hops.back()->DialContextWithDialer(ctx, *dialer, metadata);
  if (!c.has_value()) co_return c;
  // At least two hops mean at least two chain entries, so size() - 1 cannot wrap. Entries go in
  // from the innermost outwards, skipping the last: for S, A, B it appends A, then S, and the
  // relay itself at the end.
  for (size_t i = h.chain.size() - 1; i-- > 0;) (*c)->AppendToChains(*h.chain[i]);
  (*c)->AppendToChains(*this);
  co_return c;
}

Task<Result<constant::PacketConnPtr>> Relay::ListenPacketContext(ContextPtr ctx,
                                                                 const constant::MetadataPtr& metadata) {
  Hops h = Proxies(metadata, true);
  if (h.hops.empty()) co_return co_await outbound::NewDirect()->ListenPacketContext(ctx, metadata);
  if (h.hops.size() == 1) co_return co_await h.hops.front()->ListenPacketContext(ctx, metadata);
  auto dialer = ChainDialer(h.hops);
  auto pc = co_await h.hops.back()->ListenPacketWithDialer(ctx, *dialer, metadata);
  if (!pc.has_value()) co_return pc;
  for (size_t i = h.chain.size() - 1; i-- > 0;) (*pc)->AppendToChains(*h.chain[i]);
  (*pc)->AppendToChains(*this);
  co_return pc;
}

// Walks from the last hop to the first, since a hop's needs fall on those before it. A hop for
// which SupportUOT holds ends the walk with true, and earlier hops are not asked. Otherwise its
// dialer must carry UDP, and the hop before it is checked in turn. No hops means direct, hence
// true.
bool Relay::SupportUDP() const {
  Hops h = Proxies(nullptr, false);
  for (auto it = h.hops.rbegin(); it != h.hops.rend(); ++it) {
    const auto& p = *it;
    if (!p->SupportUDP()) return false;
    if (p->SupportUOT()) return true;
    const auto w = p->SupportWithDialer();
    if (w != constant::NetWork::kUDP && w != constant::NetWork::kAll) return false;
  }
  return true;
}

std::string Relay::Addr() const {
  Hops h = Proxies(nullptr, false);
  // With every member direct there is no hop whose address to show.
  return h.hops.empty() ? "" : h.hops.back()->Addr();
}

Result<std::string> Relay::MarshalJSON() const { return GroupJSON(hidden_, icon_, {}); }

Result<std::shared_ptr<Relay>> NewRelay(const GroupCommonOption& opt, Providers providers) {
  log::Warnln("The group [%s] with relay type is deprecated, please using dialer-proxy instead", opt.name);
  // Only name, type and providers are set, so filter keys in the entry have no effect on a relay.
  GroupBaseOption base;
  base.name = opt.name;
  base.type = constant::AdapterType::kRelay;
  base.providers = std::move(providers);
  return std::make_shared<Relay>(opt, std::move(base), GroupFilters{});
}

}  // namespace harlix::adapter::outboundgroup
