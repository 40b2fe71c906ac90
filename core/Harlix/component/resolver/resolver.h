// The process-wide entry to name resolution: the slots through which the
// control plane installs the live resolvers and hosts table, and the lookups
// that try the hosts table, IP literals, the given resolver and the system
// resolver in that order.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Harlix/common/atomic/spread_slot.h"
#include "Harlix/component/resolver/contracts.h"
#include "Harlix/component/resolver/host.h"

namespace harlix::component::resolver {

using ResolverPtr = std::shared_ptr<Resolver>;

// Read on every connection's path by every worker, hence through lanes of
// each thread's own.

inline common::atomic::SpreadSlot<Resolver> DefaultResolver;
inline common::atomic::SpreadSlot<Resolver> ProxyServerHostResolver;
inline common::atomic::SpreadSlot<Resolver> DirectHostResolver;
inline common::atomic::SpreadSlot<Enhancer> DefaultHostMapper;
inline common::atomic::SpreadSlot<Service> DefaultService;
inline common::atomic::SpreadSlot<const Hosts> DefaultHosts{std::make_shared<const Hosts>()};
// Read once from DISABLE_SYSTEM_HOSTS.
bool DisableSystemHosts();

// The fallback of every lookup; always present: the engine services'
// system_resolver (the DNS package's, which the engine puts there), else the
// host's getaddrinfo.
ResolverPtr SystemResolver();

const Error& ErrIPNotFound();    // "couldn't find ip"
const Error& ErrIPVersion();     // "ip version error"
const Error& ErrIPv6Disabled();  // "ipv6 disabled"

Task<Result<AddrList>> LookupIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<Result<AddrList>> LookupIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<Result<AddrList>> LookupIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<Result<netip::Addr>> ResolveIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<Result<netip::Addr>> ResolveIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<Result<netip::Addr>> ResolveIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<Result<netip::Addr>> ResolveIPPrefer6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<Result<netip::Addr>> ResolveIP(ContextPtr ctx, std::string host);
Task<Result<std::vector<std::byte>>> ResolveECHWithResolver(ContextPtr ctx, std::string host, ResolverPtr r);

// Splits by family, keeping order and form; IPv4-mapped addresses count as IPv4.
std::pair<AddrList, AddrList> SortationAddr(const AddrList& ips);

// Pass-throughs to the installed host mapper (neutral answers without one).
std::pair<std::string, bool> FindHostByIP(const netip::Addr& ip);
bool FakeIPEnabled();
bool MappingEnabled();
bool IsFakeIP(const netip::Addr& ip);
bool IsFakeBroadcastIP(const netip::Addr& ip);
Error FlushFakeIP();
void StoreFakePoolState();

// Clear caches / reset upstream connections of the default and the system
// resolver in background tasks; returns at once.
void ClearCache();
void ResetConnection();
Task<Result<MsgPtr>> ServeMsg(ContextPtr ctx, MsgPtr query);

// An IPv6 address of the form 2001:0000:…:PPPP:AAAA:AAAA becomes the IPv4
// address A and port P while the conversion (IP4PEnable of the engine's
// settings) is on; others are unchanged.
std::pair<netip::Addr, std::string> LookupIP4P(const netip::Addr& ip, std::string port);

// Addresses the system DNS client must never ask.
void AddSystemDnsBlacklist(const std::vector<std::string>& addrs);
void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs);
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs);

}  // namespace harlix::component::resolver
