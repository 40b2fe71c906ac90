/*
 * Turns nameserver settings into clients, asks several of them at once, and prepares replies for
 * the cache. transform builds one client per setting and wraps it in small decorators for client
 * subnet and disabled record types; batchExchange then races such clients and returns the first
 * usable answer. The TTL helpers work in two directions: putMsgToCache takes a reply's lifetime
 * from its smallest TTL, and updateMsgTTL lowers the TTLs of a reply to the time it has left.
 * Messages may be shared between clients running at the same time, so code that changes one works
 * on a copy.
 */
#include "Harlix/dns/util.h"

#include <algorithm>

#include "Harlix/common/arc/arc.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/lru/cache.h"
#include "Harlix/common/picker/picker.h"
#include "Harlix/dns/dhcp.h"
#include "Harlix/dns/doh.h"
#include "Harlix/dns/doq.h"
#include "Harlix/dns/system.h"
#include "Harlix/log/log.h"

namespace harlix::dns {

namespace {

// Used when the configured size is 0.
constexpr int kDefaultCacheSize = 4096;
// Seconds a server failure stays cached, which spares a failing upstream from being asked again
// for every repeat.
constexpr std::uint32_t kServerFailureTTL = 5;

// Puts one interface over the two cache kinds, so callers need not know which algorithm newCache
// chose.
template <class Cache>
class CacheOf final : public dnsCache {
 public:
  template <class Options>
  explicit CacheOf(Options options) : c_(std::move(options)) {}
  void Clear() override { c_.Clear(); }
  std::tuple<MsgPtr, TimePoint, bool> GetWithExpire(const std::string& key) override { return c_.GetWithExpire(key); }
  void SetWithExpire(const std::string& key, MsgPtr m, TimePoint expires) override {
    c_.SetWithExpire(key, std::move(m), expires);
  }

 private:
  Cache c_;
};

// Kinds whose clients are not built yet: every exchange fails and names it.
class unsupportedClient final : public dnsClient {
 public:
  explicit unsupportedClient(NameServer ns) : ns_(std::move(ns)) {}
  std::string Address() const override { return ns_.Net + "://" + ns_.Addr; }
  Task<Result<MsgPtr>> ExchangeContext(ContextPtr, MsgPtr) override {
    co_return Fail(Errorf("DNS nameserver kind %s is not supported", ns_.Net));
  }
  void ResetConnection() override {}

 private:
  NameServer ns_;
};

class clientWithDisableType final : public dnsClient {
 public:
  clientWithDisableType(dnsClientPtr c, std::uint16_t qtype) : c_(std::move(c)), qtype_(qtype) {}
  std::string Address() const override { return c_->Address(); }
  Task<Result<MsgPtr>> ExchangeContext(ContextPtr ctx, MsgPtr m) override {
    // Only the first question is looked at. A match is answered here with an empty success, and
    // the wrapped client is never asked.
    if (!m->question.empty() && m->question.front().qtype == qtype_) co_return handleMsgWithEmptyAnswer(*m);
    co_return co_await c_->ExchangeContext(std::move(ctx), std::move(m));
  }
  void ResetConnection() override { c_->ResetConnection(); }

 private:
  dnsClientPtr c_;
  std::uint16_t qtype_;
};

class clientWithEdns0Subnet final : public dnsClient {
 public:
  clientWithEdns0Subnet(dnsClientPtr c, netip::Prefix prefix, bool override)
      : c_(std::move(c)), ecs_prefix_(std::move(prefix)), ecs_override_(override) {}
  std::string Address() const override { return c_->Address(); }
  Task<Result<MsgPtr>> ExchangeContext(ContextPtr ctx, MsgPtr m) override {
    // batchExchange gives the same message to every client, so the subnet is set on a copy;
    // otherwise the other servers would see it too.
    auto copy = Copy(*m);
    setEdns0Subnet(*copy, ecs_prefix_, ecs_override_);
    co_return co_await c_->ExchangeContext(std::move(ctx), std::move(copy));
  }
  void ResetConnection() override { c_->ResetConnection(); }

 private:
  dnsClientPtr c_;
  netip::Prefix ecs_prefix_;
  bool ecs_override_;
};

bool ParamIsTrue(const Params& params, const std::string& key) {
  auto it = params.find(key);
  // Only the exact text "true" switches an option on; "1" or "True" leaves it off.
  return it != params.end() && it->second == "true";
}

dnsClientPtr Build(const NameServer& ns, const component::resolver::ResolverPtr& r) {
  if (ns.Net == "rcode") {
    // An rcode setting that newRCodeClient rejects still yields a client, one that fails on each
    // exchange, so the list keeps its length.
    if (auto c = newRCodeClient(ns.Addr)) return *c;
    return std::make_shared<unsupportedClient>(ns);
  }
  if (ns.Net == "system") return newSystemClient({});
  if (ns.Net == "dhcp") return newDHCPClient(ns.Addr);
  if (ns.Net == "https") return newDoHClient(ns.Addr, r, ns.PreferH3, ns.Params, ns.ProxyAdapter, ns.ProxyName);
  if (ns.Net == "quic") return newDoQ(ns.Addr, r, ns.Params, ns.ProxyAdapter, ns.ProxyName);
  // Every other kind goes to the general client, which is given the kind's name.
  return newClient(ns.Addr, r, ns.Net, ns.Params, ns.ProxyAdapter, ns.ProxyName);
}

}  // namespace

bool NameServer::Equal(const NameServer& other) const {
  return Net == other.Net && Addr == other.Addr && ProxyName == other.ProxyName && PreferH3 == other.PreferH3 &&
         ProxyAdapter == other.ProxyAdapter && Params == other.Params;
}

dnsCachePtr newCache(const std::string& algorithm, int max_size) {
  const int size = max_size == 0 ? kDefaultCacheSize : max_size;
  if (algorithm == "arc") {
    using Arc = common::arc::ARC<std::string, MsgPtr>;
    return std::make_shared<CacheOf<Arc>>(std::vector<common::arc::Option>{common::arc::WithSize(size)});
  }
  using Lru = common::lru::LruCache<std::string, MsgPtr>;
  // Only the LRU cache is given the stale option; the ARC cache gets its size alone.
  return std::make_shared<CacheOf<Lru>>(
      std::vector<common::lru::Option>{common::lru::WithSize(size), common::lru::WithStale(true)});
}

dnsClientPtr warpClientWithEdns0Subnet(dnsClientPtr c, const Params& params) {
  auto it = params.find("ecs");
  if (it == params.end() || it->second.empty()) return c;
  netip::Prefix prefix;
  if (auto p = netip::Prefix::Parse(it->second)) {
    prefix = *p;
  } else if (auto a = netip::Addr::Parse(it->second)) {
    prefix = netip::Prefix(a->WithZone(""), a->BitLen());
  } else {
    log::Warnln("DNS [%s] config with invalid ecs: %s", c->Address(), it->second);
    // A bad subnet costs only the subnet: the client is still used, unwrapped.
    return c;
  }
  log::Debugln("DNS [%s] config with ecs: %s", c->Address(), prefix.String());
  return std::make_shared<clientWithEdns0Subnet>(std::move(c), prefix, ParamIsTrue(params, "ecs-override"));
}

dnsClientPtr warpClientWithDisableType(dnsClientPtr c, std::uint16_t qtype) {
  return std::make_shared<clientWithDisableType>(std::move(c), qtype);
}

std::vector<dnsClientPtr> transform(const std::vector<NameServer>& servers, component::resolver::ResolverPtr r) {
  std::vector<dnsClientPtr> out;
  out.reserve(servers.size());
  for (const auto& ns : servers) {
    // The wrappers added last act first, so a disabled type is answered before any copy is made
    // for the subnet. The result has one client per server in the given order; systemClient relies
    // on this when it takes the front of a one-element list.
    dnsClientPtr c = warpClientWithEdns0Subnet(Build(ns, r), ns.Params);
    if (ParamIsTrue(ns.Params, "disable-ipv4")) c = warpClientWithDisableType(std::move(c), type::kA);
    if (ParamIsTrue(ns.Params, "disable-ipv6")) c = warpClientWithDisableType(std::move(c), type::kAAAA);
    out.push_back(std::move(c));
  }
  return out;
}

const Error& ErrAllDNSRequestsFailed() {
  // One shared instance, so callers can compare against it or find it inside the wrapped error
  // that batchExchange returns.
  static const Error e = Error::New("all DNS requests failed");
  return e;
}

Task<BatchResult> batchExchange(TaskGroup& owner, ContextPtr ctx, const std::vector<dnsClientPtr>& clients, MsgPtr m) {
  auto [picker, pctx] = common::picker::Picker<MsgPtr>::WithTimeout(ctx, kDnsTimeout);
  // Closes the picker on every way out, including the early return for an rcode client, when
  // requests to earlier clients may already be running.
  struct CloseOnExit {
    std::shared_ptr<common::picker::Picker<MsgPtr>> p;
    ~CloseOnExit() { p->Close(); }
  } closer{picker};
  const std::string domain = msgToDomain(*m);
  const std::string qtype = msgToQtype(*m).second;
  for (const auto& c : clients) {
    // An rcode client needs no race: its result is returned at once, and clients after it in the
    // list are not asked.
    if (dynamic_cast<rcodeClient*>(c.get())) {
      auto answer = co_await c->ExchangeContext(pctx, m);
      co_return BatchResult{std::move(answer), false};
    }
    // Everything is captured by value, because a losing request may still be running when this
    // function's frame and the caller's list are gone.
    auto ask = [c, pctx = pctx, m, domain, qtype]() -> Task<Result<MsgPtr>> {
      log::Debugln("[DNS] resolve %s %s from %s", domain, qtype, c->Address());
      auto answer = co_await c->ExchangeContext(pctx, m);
      if (!answer) co_return Fail(answer.error());
      const int rc = (*answer)->rcode;
      // These replies count as failures so that a slower server can still win. Other codes, a
      // nonexistent name among them, are accepted as answers.
      if (rc == rcode::kServerFailure || rc == rcode::kRefused) {
        co_return Fail(Errorf("server failure: %s", RcodeString(rc)));
      }
      log::Debugln("[DNS] %s --> %s %s from %s", domain, msgToIP(**answer), qtype, c->Address());
      co_return answer;
    };
    picker->Go(owner, std::move(ask));
  }
  // An empty pointer means that no client gave a usable answer within the timeout.
  MsgPtr answer = co_await picker->Wait();
  if (answer) co_return BatchResult{std::move(answer), true};
  if (Error first = picker->Error()) {
    // Both errors are wrapped, so a caller can recognise the general failure and still see the
    // first cause.
    co_return BatchResult{Fail(Errorf("%w, first error: %w", ErrAllDNSRequestsFailed(), first)), true};
  }
  co_return BatchResult{Fail(ErrAllDNSRequestsFailed()), true};
}

void putMsgToCache(dnsCache& c, const std::string& key, const Question& q, const Msg& m) {
  // Challenge records change during certificate issuance, and a cached copy could hide the new
  // value.
  if (q.qtype == type::kTXT && q.name.starts_with("_acme-challenge.")) {
    log::Debugln("[DNS] dns cache ignored because of acme challenge for: %s", q.name);
    return;
  }
  std::uint32_t ttl;
  if (m.rcode == rcode::kServerFailure) {
    // A fixed lifetime is needed because a failure often carries no records to take a TTL from.
    ttl = kServerFailureTTL;
  } else {
    std::vector<RR> all;
    all.reserve(m.answer.size() + m.ns.size() + m.extra.size());
    for (const auto* s : {&m.answer, &m.ns, &m.extra}) all.insert(all.end(), s->begin(), s->end());
    ttl = minimalTTL(all);
  }
  // Covers both a record with TTL 0 and a reply without records, for which minimalTTL gives 0.
  if (ttl == 0) return;
  // The cache gets its own copy, so later changes to the caller's message do not reach it.
  c.SetWithExpire(key, Copy(m), std::chrono::system_clock::now() + std::chrono::seconds(ttl));
}

std::uint32_t minimalTTL(const std::vector<RR>& records) {
  if (records.empty()) return 0;
  std::uint32_t min = records.front().ttl;
  for (const auto& rr : records) min = std::min(min, rr.ttl);
  return min;
}

void updateTTL(std::vector<RR>& records, std::uint32_t remaining) {
  if (records.empty()) return;
  // All records drop by the same amount, so the smallest lands on `remaining`: TTLs 60 and 100
  // with 10 left give a delta of 50 and become 10 and 50.
  const std::uint32_t delta = minimalTTL(records) - remaining;
  for (auto& rr : records) {
    const std::uint32_t ttl = rr.ttl - delta;
    // With a TTL of 60 and 70 remaining, the delta wraps and the result would be 70, so the record
    // keeps its 60.
    if (ttl > rr.ttl) continue;  // the unsigned subtraction wrapped: never raise a TTL
    // With nothing remaining the smallest TTL would reach 0; it is held at 1.
    rr.ttl = ttl == 0 ? 1 : ttl;
  }
}

void updateMsgTTL(Msg& m, std::uint32_t remaining) {
  // Each section is lowered by its own minimum: with 10 s left, an answer at 60 and an authority
  // record at 300 both become 10.
  updateTTL(m.answer, remaining);
  updateTTL(m.ns, remaining);
  updateTTL(m.extra, remaining);
}

void setMsgTTL(Msg& m, std::uint32_t ttl) {
  for (auto* s : {&m.answer, &m.ns, &m.extra}) {
    for (auto& rr : *s) rr.ttl = ttl;
  }
}

bool isIPRequest(const Question& q) {
  // CNAME questions count as well, but only in the Internet class.
  return q.qclass == kClassINET && (q.qtype == type::kA || q.qtype == type::kAAAA || q.qtype == type::kCNAME);
}

MsgPtr handleMsgWithEmptyAnswer(const Msg& query) {
  auto m = std::make_shared<Msg>(ReplyTo(query, rcode::kSuccess));
  m->authoritative = true;
  m->recursion_available = true;
  return m;
}

std::vector<netip::Addr> msgToIP(const Msg& m) {
  std::vector<netip::Addr> ips;
  for (const auto& rr : m.answer) {
    if (rr.rtype != type::kA && rr.rtype != type::kAAAA) continue;
    // A record without a valid address is left out, so the list may be shorter than the number of
    // A and AAAA records.
    if (auto ip = rr.Address(); ip.IsValid()) ips.push_back(ip);
  }
  return ips;
}

std::string msgToDomain(const Msg& m) {
  // Without a question the name is empty, as it is for the root name "." once its dot is removed.
  if (m.question.empty()) return "";
  std::string name = m.question.front().name;
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

std::pair<std::uint16_t, std::string> msgToQtype(const Msg& m) {
  // Type 0 with empty text stands for a message without a question, so callers need no check of
  // their own.
  if (m.question.empty()) return {0, ""};
  const std::uint16_t t = m.question.front().qtype;
  return {t, TypeString(t)};
}

}  // namespace harlix::dns
