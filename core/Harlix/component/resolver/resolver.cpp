/*
 * Layers name resolution in two steps: the Lookup functions gather a list of addresses, and the
 * Resolve functions pick one of them at random within the preferred family. The installed
 * resolvers, hosts table, host mapper and service are loaded from their slots at each call, so a
 * replacement takes effect with the next call. The shared pointer taken from a slot keeps the old
 * object alive until the call is done. The blacklist is separate state, a set behind its own
 * mutex.
 */
#include "Harlix/component/resolver/resolver.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/utils/env.h"
#include "Harlix/component/resolver/random.h"
#include "Harlix/component/resolver/system.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/constant/engine_services.h"

namespace harlix::component::resolver {

namespace {

// The switch of the settings the lookup runs under (a parse's, when it
// started the lookup).
bool IPv6Disabled(const ContextPtr& ctx) { return settings::Current(ctx)->DisableIPv6; }

// Built at the first call and shared from then on; C++ makes the initialization of a local static
// thread-safe.
const ResolverPtr& InterimSystemResolver() {
  static const ResolverPtr interim = NewSystemResolver();
  return interim;
}

// Invalid() is read here as true for a resolver that can be used. Negating it would send lookups
// to the system resolver whenever a working one is given.
bool Valid(const ResolverPtr& r) { return r && r->Invalid(); }

// The host as an IP literal, an IPv4-mapped one given as IPv4.
std::optional<netip::Addr> Literal(const std::string& host) {
  auto ip = netip::Addr::Parse(host);
  if (!ip) return std::nullopt;
  return ip->Unmap();
}

// The hosts table's addresses for `host` that pass `keep`, or none.
template <class Pred>
std::optional<AddrList> FromHosts(const std::string& host, Pred keep) {
  auto hosts = DefaultHosts.load();
  if (!hosts) return std::nullopt;
  auto [entry, found] = hosts->Search(host, false);
  if (!found || !entry) return std::nullopt;
  AddrList out;
  for (const auto& ip : entry->IPs) {
    if (keep(ip)) out.push_back(ip);
  }
  // An entry with no address of the wanted family counts as not listed, so an IPv4 lookup of a
  // host listed only with IPv6 goes on to the later steps.
  if (out.empty()) return std::nullopt;
  return out;
}

Result<netip::Addr> PickOne(const Result<AddrList>& ips, const std::string& host, bool prefer6) {
  if (!ips) return Fail(ips.error());
  if (ips->empty()) return Fail(Errorf("%w: %s", ErrIPNotFound(), host));
  auto [v4, v6] = SortationAddr(*ips);
  const AddrList& first = prefer6 ? v6 : v4;
  const AddrList& pool = first.empty() ? (prefer6 ? v4 : v6) : first;
  return pool[RandomIndex(pool.size())];
}

std::mutex g_blacklist_mu;
std::set<std::string, std::less<>> g_blacklist;

}  // namespace

bool DisableSystemHosts() {
  static const bool disabled = common::utils::EnvBool("DISABLE_SYSTEM_HOSTS");
  return disabled;
}

ResolverPtr SystemResolver() {
  if (auto r = constant::Services()->system_resolver) return r;
  return InterimSystemResolver();
}

// One shared instance, which PickOne wraps with %w so that callers can still match it with Is()
// after the host is added to the text.
const Error& ErrIPNotFound() {
  static const Error e = Error::New("couldn't find ip", ErrorKind::kNotFound);
  return e;
}
const Error& ErrIPVersion() {
  static const Error e = Error::New("ip version error", ErrorKind::kInvalid);
  return e;
}
const Error& ErrIPv6Disabled() {
  static const Error e = Error::New("ipv6 disabled", ErrorKind::kUnsupported);
  return e;
}

Task<Result<AddrList>> LookupIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  // The table comes before the literal check, so an entry can override even a host written as an
  // address. The filter looks at the unmapped form, but the list keeps the address as stored.
  if (auto ips = FromHosts(host, [](const netip::Addr& a) { return a.Unmap().Is4(); })) co_return *ips;
  if (auto ip = Literal(host)) {
    // A literal of the wrong family fails at once, since no resolver could turn it into the other
    // one.
    if (!ip->Is4()) co_return Fail(ErrIPVersion());
    co_return AddrList{*ip};
  }
  if (Valid(r)) co_return co_await r->LookupIPv4(ctx, host);
  co_return co_await SystemResolver()->LookupIPv4(ctx, host);
}

Task<Result<AddrList>> LookupIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  // Tested before anything else, so with IPv6 off even a listed host or an IPv4 literal reports
  // "ipv6 disabled".
  if (IPv6Disabled(ctx)) co_return Fail(ErrIPv6Disabled());
  if (auto ips = FromHosts(host, [](const netip::Addr& a) { return !a.Unmap().Is4(); })) co_return *ips;
  if (auto ip = Literal(host)) {
    if (ip->Is4()) co_return Fail(ErrIPVersion());
    co_return AddrList{*ip};
  }
  if (Valid(r)) co_return co_await r->LookupIPv6(ctx, host);
  co_return co_await SystemResolver()->LookupIPv6(ctx, host);
}

Task<Result<AddrList>> LookupIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  // Table addresses of both families are returned even while IPv6 is off, because the switch is
  // consulted only after this step.
  if (auto ips = FromHosts(host, [](const netip::Addr&) { return true; })) co_return *ips;
  // A usable resolver is handed literals as well; they are parsed here only on the way to the
  // system resolver.
  if (Valid(r)) {
    if (IPv6Disabled(ctx)) co_return co_await r->LookupIPv4(ctx, host);
    co_return co_await r->LookupIP(ctx, host);
  }
  // `r` is not usable here, so this call ends at the system resolver, and an IPv6 literal fails
  // with the version error.
  if (IPv6Disabled(ctx)) co_return co_await LookupIPv4WithResolver(ctx, host, r);
  if (auto ip = Literal(host)) co_return AddrList{*ip};
  co_return co_await SystemResolver()->LookupIP(ctx, host);
}

Task<Result<netip::Addr>> ResolveIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPv4WithResolver(ctx, host, r);
  co_return PickOne(ips, host, false);
}

Task<Result<netip::Addr>> ResolveIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPv6WithResolver(ctx, host, r);
  co_return PickOne(ips, host, true);
}

Task<Result<netip::Addr>> ResolveIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPWithResolver(ctx, host, r);
  co_return PickOne(ips, host, false);
}

Task<Result<netip::Addr>> ResolveIPPrefer6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPWithResolver(ctx, host, r);
  co_return PickOne(ips, host, true);
}

Task<Result<netip::Addr>> ResolveIP(ContextPtr ctx, std::string host) {
  // An empty default slot passes a null resolver on, which the lookup treats like an unusable one.
  co_return co_await ResolveIPWithResolver(std::move(ctx), std::move(host), DefaultResolver.load());
}

Task<Result<std::vector<std::byte>>> ResolveECHWithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  if (Valid(r)) co_return co_await r->ResolveECH(ctx, host);
  co_return co_await SystemResolver()->ResolveECH(ctx, host);
}

std::pair<AddrList, AddrList> SortationAddr(const AddrList& ips) {
  std::pair<AddrList, AddrList> out;
  for (const auto& ip : ips) (ip.Unmap().Is4() ? out.first : out.second).push_back(ip);
  return out;
}

std::pair<std::string, bool> FindHostByIP(const netip::Addr& ip) {
  if (auto m = DefaultHostMapper.load()) return m->FindHostByIP(ip);
  return {"", false};
}
bool FakeIPEnabled() {
  auto m = DefaultHostMapper.load();
  return m && m->FakeIPEnabled();
}
bool MappingEnabled() {
  auto m = DefaultHostMapper.load();
  return m && m->MappingEnabled();
}
bool IsFakeIP(const netip::Addr& ip) {
  auto m = DefaultHostMapper.load();
  return m && m->IsFakeIP(ip);
}
bool IsFakeBroadcastIP(const netip::Addr& ip) {
  auto m = DefaultHostMapper.load();
  return m && m->IsFakeBroadcastIP(ip);
}
Error FlushFakeIP() {
  if (auto m = DefaultHostMapper.load()) return m->FlushFakeIP();
  return {};
}
void StoreFakePoolState() {
  if (auto m = DefaultHostMapper.load()) m->StoreFakePoolState();
}

namespace {
// Runs `op` on the default (when present) and the system resolver. Both
// operations only drop what the resolver holds and never wait.
void OnBoth(void (Resolver::*op)()) {
  for (ResolverPtr r : {DefaultResolver.load(), SystemResolver()}) {
    // Calling through the member pointer still dispatches virtually, so each resolver's override
    // runs. If both entries are the same object, it runs twice.
    if (r) ((*r).*op)();
  }
}
}  // namespace

void ClearCache() { OnBoth(&Resolver::ClearCache); }
void ResetConnection() { OnBoth(&Resolver::ResetConnection); }

Task<Result<MsgPtr>> ServeMsg(ContextPtr ctx, MsgPtr query) {
  if (auto s = DefaultService.load()) co_return co_await s->ServeMsg(ctx, query);
  // The stream and datagram relay turn this error into a SERVFAIL reply.
  co_return Fail(ErrIPNotFound());
}

void AddSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  std::lock_guard lk(g_blacklist_mu);
  // The set keeps one copy of an address however often it is added, so a single removal lifts it
  // for everyone who added it.
  g_blacklist.insert(addrs.begin(), addrs.end());
}

void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  std::lock_guard lk(g_blacklist_mu);
  for (const auto& a : addrs) g_blacklist.erase(a);
}

// One listed address is enough to make the whole list count as blacklisted.
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs) {
  std::lock_guard lk(g_blacklist_mu);
  for (const auto& a : addrs) {
    if (g_blacklist.contains(a)) return true;
  }
  return false;
}

}  // namespace harlix::component::resolver
