// Turning configured nameserver entries into clients, and the routines the
// resolver, the DNS server and the system client share: asking several
// upstreams at once, storing answers in the cache, rewriting TTLs, and
// reading addresses out of answers.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Harlix/common/runtime/task_group.h"
#include "Harlix/dns/client.h"

namespace harlix::dns {

// One configured upstream.
struct NameServer {
  std::string Net;   // "", "tcp", "tcp-tls", "https", "quic", "dhcp", "system", "rcode"
  std::string Addr;  // host and port; URL, interface or code name for some kinds
  constant::ProxyAdapterPtr ProxyAdapter;
  std::string ProxyName;  // "RULES": through the rules; "": no named outbound
  dns::Params Params;
  bool PreferH3 = false;

  // Same kind, address, outbound (by identity), parameters and HTTP/3 switch.
  bool Equal(const NameServer& other) const;
};

// The answer cache: expiries in whole seconds, entries returned whether or
// not they have expired, lost only by capacity, Clear or overwriting.
class dnsCache {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~dnsCache() = default;
  virtual void Clear() = 0;
  virtual std::tuple<MsgPtr, TimePoint, bool> GetWithExpire(const std::string& key) = 0;
  virtual void SetWithExpire(const std::string& key, MsgPtr m, TimePoint expires) = 0;
};
using dnsCachePtr = std::shared_ptr<dnsCache>;

// "arc" gives the adaptive replacement cache, any other text an LRU cache
// that keeps stale entries; `max_size` 0 means 4096.
dnsCachePtr newCache(const std::string& algorithm, int max_size);

// One client per entry, in order, wrapped for "ecs", "disable-ipv4" and
// "disable-ipv6"; `r` resolves host-name upstreams (null for bootstrap).
std::vector<dnsClientPtr> transform(const std::vector<NameServer>& servers, component::resolver::ResolverPtr r);

dnsClientPtr warpClientWithEdns0Subnet(dnsClientPtr c, const Params& params);
dnsClientPtr warpClientWithDisableType(dnsClientPtr c, std::uint16_t qtype);

// "all DNS requests failed"
const Error& ErrAllDNSRequestsFailed();

struct BatchResult {
  Result<MsgPtr> answer;
  bool storable = true;
};
// Asks every client at once within 5 s; the first answer that is neither
// SERVFAIL nor REFUSED wins and cancels the rest. A response-code client
// answers at once for the whole list (not storable).
Task<BatchResult> batchExchange(TaskGroup& owner, ContextPtr ctx, const std::vector<dnsClientPtr>& clients, MsgPtr m);

// Stores a copy of `m` for its smallest TTL (5 s for SERVFAIL); nothing for
// TTL 0 or an ACME challenge TXT question.
void putMsgToCache(dnsCache& c, const std::string& key, const Question& q, const Msg& m);

std::uint32_t minimalTTL(const std::vector<RR>& records);
// Lowers the TTLs so that the smallest equals `remaining`, none below 1.
void updateTTL(std::vector<RR>& records, std::uint32_t remaining);
void updateMsgTTL(Msg& m, std::uint32_t remaining);
void setMsgTTL(Msg& m, std::uint32_t ttl);

// Class IN and type A, AAAA or CNAME.
bool isIPRequest(const Question& q);
// The empty NOERROR reply: authoritative and recursion available.
MsgPtr handleMsgWithEmptyAnswer(const Msg& query);
// Addresses of the A and AAAA records of the answer section, in order.
std::vector<netip::Addr> msgToIP(const Msg& m);
std::string msgToDomain(const Msg& m);
std::pair<std::uint16_t, std::string> msgToQtype(const Msg& m);

}  // namespace harlix::dns
