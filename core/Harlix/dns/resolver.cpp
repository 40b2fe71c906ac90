/*
 * Answers DNS queries from a cache, through flights shared by equal questions, and over lists of
 * upstream clients. The lookup methods turn a host into a query for ExchangeContext, which serves
 * a cached message or goes on to exchangeWithoutCache; the flight there asks the clients, with
 * ipExchange choosing between policy, main and fallback lists for address questions, and stores
 * what may be kept. Flights run under the resolver's own task group, so an answer can still reach
 * the cache after its caller has left. NewResolver builds the bootstrap resolver first, because
 * the other clients are created with it.
 */
#include "Harlix/dns/resolver.h"

#include <ctime>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/log/log.h"

namespace harlix::dns {

namespace front = component::resolver;
using front::AddrList;

namespace {

constexpr auto kDefaultIPv6Wait = std::chrono::milliseconds(100);
// A failed flight is asked again in the background while fewer attempts
// than this have failed for the caller that started it.
constexpr int kMaxAttempts = 3;
constexpr std::uint16_t kSvcParamECH = 5;

// "2024-01-02 15:04:05" in local time.
std::string LocalTime(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The key of a question in the cache and the single-flight group: the name
// as received, the class and the type.
std::string KeyOf(const Question& q) { return q.String(); }

// The value of the first "ech" parameter of an HTTPS record's data.
std::optional<std::vector<std::byte>> ECHOf(const std::vector<std::uint8_t>& rdata) {
  // Walks the wire form: two bytes of priority, the target name, then parameters of key, length
  // and value. In the bytes 0 1, 0, 0 5, 0 3, a b c the name ends at offset 2, the key is 5, the
  // length 3, and the value starts at offset 7.
  size_t off = 2;  // priority
  // The target name is never compressed in SVCB-style records.
  while (off < rdata.size() && rdata[off] != 0) {
    // Either of the top two bits marks a pointer or a reserved label type, where the byte is no
    // plain length to step by.
    if (rdata[off] & 0xC0) return std::nullopt;
    off += 1 + rdata[off];
  }
  ++off;
  while (off + 4 <= rdata.size()) {
    const std::uint16_t key = static_cast<std::uint16_t>(rdata[off] << 8 | rdata[off + 1]);
    const size_t len = size_t(rdata[off + 2]) << 8 | rdata[off + 3];
    off += 4;
    if (off + len > rdata.size()) return std::nullopt;
    if (key == kSvcParamECH) {
      auto v = std::as_bytes(std::span(rdata).subspan(off, len));
      return std::vector<std::byte>(v.begin(), v.end());
    }
    off += len;
  }
  return std::nullopt;
}

bool IsContextEnd(const Error& err) { return err.Is(ErrorKind::kCanceled) || err.Is(ErrorKind::kDeadlineExceeded); }

using FlightResult = common::singleflight::Result<MsgPtr>;

}  // namespace

const Error& ErrNoQuestion() {
  static const Error e = Error::New("should have one question at least", ErrorKind::kInvalid);
  return e;
}

const Error& ErrNoECH() {
  static const Error e = Error::New("no ECH config found in DNS records", ErrorKind::kNotFound);
  return e;
}

std::vector<dnsClientPtr> domainTriePolicy::Match(const std::string& domain) const {
  if (const auto* node = trie_.Search(domain)) return node->Data();
  return {};
}

std::vector<dnsClientPtr> domainMatcherPolicy::Match(const std::string& domain) const {
  return matcher_->MatchDomain(domain) ? dnsClients_ : std::vector<dnsClientPtr>{};
}

void Resolver::ClearCache() {
  if (cache_) cache_->Clear();
}

void Resolver::ResetConnection() {
  for (const auto& c : main_) c->ResetConnection();
  for (const auto& c : fallback_) c->ResetConnection();
  if (defaultResolver_) defaultResolver_->ResetConnection();
}

void Resolvers::ClearCache() {
  for (const auto& r : {GeneralResolver, ProxyResolver, DirectResolver}) {
    if (r) r->ClearCache();
  }
}

void Resolvers::ResetConnection() {
  for (const auto& r : {GeneralResolver, ProxyResolver, DirectResolver}) {
    if (r) r->ResetConnection();
  }
}

Task<Result<AddrList>> Resolver::LookupIPv4(ContextPtr ctx, std::string host) {
  co_return co_await lookupIP(std::move(ctx), std::move(host), type::kA);
}

Task<Result<AddrList>> Resolver::LookupIPv6(ContextPtr ctx, std::string host) {
  co_return co_await lookupIP(std::move(ctx), std::move(host), type::kAAAA);
}

Task<Result<AddrList>> Resolver::LookupIP(ContextPtr ctx, std::string host) {
  // A literal is its own answer, which the two halves below would give as
  // well: without the AAAA task and its queue (a dial to an address asks
  // here on every connection).
  if (auto literal = netip::Addr::Parse(host)) co_return AddrList{literal->Unmap()};
  // Room for one list lets the task send with no receiver waiting, and finish even when this call
  // has already returned.
  auto aaaa = std::make_shared<Chan<AddrList>>(1);
  // Captures nothing: a coroutine lambda's captures live in the lambda object, which is gone once
  // this function returns, while parameters are kept in the task's own frame.
  auto lookup6 = [](std::shared_ptr<Resolver> self, ContextPtr ctx, std::string host,
                    std::shared_ptr<Chan<AddrList>> out) -> Task<void> {
    auto ips = co_await self->lookupIP(ctx, host, type::kAAAA);
    if (ips) out->TrySend(std::move(*ips));
    out->Close();
  };
  // Without the task nobody would close the queue, and Recv would sit out its whole wait.
  if (!tasks_.Spawn(lookup6(shared_from_this(), ctx, host, aaaa), "dns lookup AAAA")) aaaa->Close();
  auto a = co_await lookupIP(ctx, host, type::kA);
  // The wait starts when the A lookup ends, so AAAA gets that lookup's time and then this much
  // more. A timeout of zero or less means 100 ms.
  const Duration wait = ipv6Timeout_ > Duration::zero() ? ipv6Timeout_ : Duration(kDefaultIPv6Wait);
  // Whether the queue closed empty or the wait ended, only the A result counts.
  if (auto v6 = co_await aaaa->Recv(Clock::now() + wait)) {
    AddrList out = a ? *a : AddrList{};
    out.insert(out.end(), v6->begin(), v6->end());
    co_return out;
  }
  if (!a) co_return Fail(front::ErrIPNotFound());
  co_return std::move(*a);
}

Task<Result<AddrList>> Resolver::lookupIP(ContextPtr ctx, std::string host, std::uint16_t qtype) {
  if (auto literal = netip::Addr::Parse(host)) {
    const netip::Addr ip = literal->Unmap();
    if ((qtype == type::kAAAA) == !ip.Is4()) co_return AddrList{ip};
    co_return Fail(front::ErrIPVersion());
  }
  auto query = std::make_shared<Msg>(Msg::Query(host, qtype));
  auto answer = co_await ExchangeContext(std::move(ctx), std::move(query));
  if (!answer) co_return Fail(answer.error());
  auto ips = msgToIP(**answer);
  if (ips.empty()) co_return Fail(front::ErrIPNotFound());
  co_return ips;
}

Task<Result<std::vector<std::byte>>> Resolver::ResolveECH(ContextPtr ctx, std::string host) {
  auto query = std::make_shared<Msg>(Msg::Query(host, type::kHTTPS));
  auto answer = co_await ExchangeContext(std::move(ctx), std::move(query));
  if (!answer) co_return Fail(answer.error());
  for (const auto& rr : (*answer)->answer) {
    if (rr.rtype != type::kHTTPS) continue;
    if (auto ech = ECHOf(rr.rdata)) co_return std::move(*ech);
  }
  co_return Fail(ErrNoECH());
}

Task<Result<MsgPtr>> Resolver::ExchangeContext(ContextPtr ctx, MsgPtr query) {
  if (query->question.empty()) co_return Fail(ErrNoQuestion());
  const Question& q = query->question.front();
  Result<MsgPtr> result;
  bool refresh = false;
  auto [cached, expires, found] = cache_->GetWithExpire(KeyOf(q));
  if (found && cached) {
    log::Debugln("[DNS] cache hit %s --> %s %s, expire at %s", msgToDomain(*query), msgToIP(*cached),
                 TypeString(q.qtype), LocalTime(expires));
    // The TTLs are rewritten below, and the cached message has to keep its own for later hits.
    auto copy = Copy(*cached);
    const auto now = std::chrono::system_clock::now();
    // An expired entry is still served, with a TTL of 1, while the refresh below asks for a new
    // one. For a live entry the time left is cut to whole seconds: 59.7 s gives 59.
    if (expires < now) {
      setMsgTTL(*copy, 1);
      refresh = true;
    } else {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(expires - now).count();
      updateMsgTTL(*copy, static_cast<std::uint32_t>(left));
    }
    result = std::move(copy);
  } else {
    result = co_await exchangeWithoutCache(ctx, query);
  }
  // Two cases go on in the background: an expired hit, and a caller whose context ended before the
  // answer came. The second can join the flight still running for the same key.
  if (refresh || (!result && IsContextEnd(result.error()))) {
    auto background = [](std::shared_ptr<Resolver> self, MsgPtr query) -> Task<void> {
      auto [fctx, cancel] = Context::WithTimeout(self->tasks_.Ctx(), kDnsTimeout);
      co_await self->exchangeWithoutCache(fctx, std::move(query));
      cancel();
    };
    tasks_.Spawn(background(shared_from_this(), query), "dns refresh");
  }
  co_return result;
}

Task<Result<MsgPtr>> Resolver::exchangeWithoutCache(ContextPtr ctx, MsgPtr query) {
  // Copied, since the flight can outlive this call. The query must have a question, which
  // ExchangeContext has checked.
  const Question q = query->question.front();
  const std::string key = KeyOf(q);
  // Failed flights of this call; a flight that fails reports the count
  // before its own failure as its attempt number.
  auto attempts = std::make_shared<std::atomic<int>>(0);
  auto self = shared_from_this();
  common::singleflight::Group<MsgPtr>::Func flight = [self, query, q, key, attempts]() -> Task<Result<MsgPtr>> {
    // Taken from the task group, so one caller giving up does not cancel a flight that others
    // share.
    auto [fctx, cancel] = Context::WithTimeout(self->tasks_.Ctx(), kDnsTimeout);
    Result<MsgPtr> answer;
    bool storable = true;
    if (q.qclass == kClassINET && (q.qtype == type::kA || q.qtype == type::kCNAME || q.qtype == type::kAAAA)) {
      answer = co_await self->ipExchange(fctx, query);
    } else {
      auto clients = self->matchPolicy(*query);
      auto batch = co_await batchExchange(self->tasks_, fctx, clients.empty() ? self->main_ : clients, query);
      answer = std::move(batch.answer);
      storable = batch.storable;
    }
    cancel();
    if (!answer) {
      ++*attempts;
      co_return answer;
    }
    if (storable) {
      // OPT records belong to one hop of an exchange and must not be replayed from the cache, so
      // they go before the message is stored.
      std::erase_if((*answer)->extra, [](const RR& rr) { return rr.rtype == type::kOPT; });
      putMsgToCache(*self->cache_, key, q, **answer);
    }
    co_return answer;
  };
  // A failed flight that nobody shared is asked once more in the background.
  auto retry = [self, key, flight, attempts](const FlightResult& r) {
    // The first failure leaves the count at 1, and 1 - 1 is below 3, so a new flight starts. Its
    // channel is dropped; a storable answer is found later through the cache.
    if (r.err && !r.shared && attempts->load() - 1 < kMaxAttempts) self->group_.DoChan(self->tasks_, key, flight);
  };

  auto ch = group_.DoChan(tasks_, key, flight);
  auto got = co_await ch->Recv(kNoDeadline, ctx.get());
  // The result may have arrived just as the context ended; an answer at hand is preferred to the
  // error.
  if (!got) got = ch->TryRecv();
  if (!got) {
    // The caller leaves, but something must still receive the result, or a failed flight would not
    // be asked again.
    auto waiter = [](std::shared_ptr<Chan<FlightResult>> ch,
                     std::function<void(const FlightResult&)> retry) -> Task<void> {
      if (auto late = co_await ch->Recv()) retry(*late);
    };
    tasks_.Spawn(waiter(ch, retry), "dns flight waiter");
    co_return Fail(ctx->Err());
  }
  retry(*got);
  if (got->err) co_return Fail(got->err);
  // Sharers are handed the same message, so this caller takes a copy it can change without the
  // others seeing it.
  if (got->shared) co_return Copy(*got->val);
  co_return got->val;
}

Task<Result<MsgPtr>> Resolver::ipExchange(ContextPtr ctx, MsgPtr query) {
  if (auto clients = matchPolicy(*query); !clients.empty()) {
    co_return (co_await batchExchange(tasks_, ctx, clients, query)).answer;
  }
  if (shouldOnlyQueryFallback(*query)) co_return (co_await batchExchange(tasks_, ctx, fallback_, query)).answer;
  auto main = (co_await batchExchange(tasks_, ctx, main_, query)).answer;
  if (fallback_.empty()) co_return main;
  if (main) {
    auto ips = msgToIP(**main);
    // The main answer stands only with at least one address and none caught by a filter. Of two
    // addresses, one caught is enough to ask the fallback list, whose result is then returned even
    // if it is an error.
    bool keep = !ips.empty();
    for (const auto& ip : ips) keep = keep && !shouldIPFallback(ip);
    if (keep) co_return main;
  }
  co_return (co_await batchExchange(tasks_, ctx, fallback_, query)).answer;
}

std::vector<dnsClientPtr> Resolver::matchPolicy(const Msg& query) const {
  const std::string domain = msgToDomain(query);
  if (policy_.empty() || domain.empty()) return {};
  for (const auto& p : policy_) {
    // The first policy with clients wins, so the order of policy_ is the order of precedence.
    if (auto clients = p->Match(domain); !clients.empty()) return clients;
  }
  return {};
}

bool Resolver::shouldOnlyQueryFallback(const Msg& query) const {
  const std::string domain = msgToDomain(query);
  // An empty fallback list must give false here, or ipExchange would hand the question to no
  // clients at all.
  if (fallback_.empty() || fallbackDomainFilters_.empty() || domain.empty()) return false;
  for (const auto& f : fallbackDomainFilters_) {
    if (f->MatchDomain(domain)) return true;
  }
  return false;
}

bool Resolver::shouldIPFallback(const netip::Addr& ip) const {
  for (const auto& f : fallbackIPFilters_) {
    if (f->MatchIp(ip)) return true;
  }
  return false;
}

// Builds the resolvers of one configuration; equal nameserver entries share
// one client across all lists except the bootstrap list.
struct ResolverBuilder {
  const Config& config;
  ResolverPtr bootstrap;
  std::vector<std::pair<NameServer, dnsClientPtr>> table;

  std::vector<dnsClientPtr> SharedTransform(const std::vector<NameServer>& servers) {
    std::vector<dnsClientPtr> out;
    for (const auto& ns : servers) {
      auto it = std::find_if(table.begin(), table.end(), [&](const auto& p) { return p.first.Equal(ns); });
      if (it == table.end()) {
        table.emplace_back(ns, transform({ns}, bootstrap).front());
        // emplace_back may move the table's storage, so the iterator is taken again.
        it = std::prev(table.end());
      }
      out.push_back(it->second);
    }
    return out;
  }

  ResolverPtr New(bool ipv6, std::vector<dnsClientPtr> main) const {
    auto r = ResolverPtr(new Resolver());
    r->ipv6_ = ipv6;
    r->ipv6Timeout_ = std::chrono::milliseconds(config.IPv6Timeout);
    r->main_ = std::move(main);
    r->cache_ = newCache(config.CacheAlgorithm, config.CacheMaxSize);
    return r;
  }

  // Runs of domain entries are gathered into one trie, and a matcher entry closes the run, so
  // precedence between tries and matchers follows the configuration. Domain a, domain b, matcher
  // m, domain c become three policies: a trie of a and b, then m, then a trie of c.
  std::vector<dnsPolicyPtr> Policies() {
    std::vector<dnsPolicyPtr> out;
    std::optional<component::trie::DomainTrie<std::vector<dnsClientPtr>>> pending;
    auto flush = [&] {
      if (!pending) return;
      pending->Optimize();
      out.push_back(std::make_shared<domainTriePolicy>(std::move(*pending)));
      pending.reset();
    };
    for (const auto& p : config.Policy) {
      if (p.Matcher) {
        auto clients = SharedTransform(p.NameServers);
        flush();
        out.push_back(std::make_shared<domainMatcherPolicy>(p.Matcher, std::move(clients)));
        continue;
      }
      if (!pending) pending.emplace();
      pending->Insert(p.Domain, SharedTransform(p.NameServers));
    }
    flush();
    return out;
  }
};

std::shared_ptr<Resolvers> NewResolver(const Config& config) {
  ResolverBuilder b{config, nullptr, {}};
  // Has to come before any SharedTransform call, which passes it to the clients it creates. Its
  // own clients get no resolver and stay out of the shared table.
  b.bootstrap = b.New(false, transform(config.Default, nullptr));
  auto general = b.New(config.IPv6, b.SharedTransform(config.Main));
  general->defaultResolver_ = b.bootstrap;
  ResolverPtr proxy, direct;
  if (!config.ProxyServer.empty()) proxy = b.New(config.IPv6, b.SharedTransform(config.ProxyServer));
  if (!config.DirectServer.empty()) direct = b.New(config.IPv6, b.SharedTransform(config.DirectServer));
  if (!config.Fallback.empty()) {
    // Without a fallback list the filters would have no effect, since ipExchange returns before
    // consulting them.
    general->fallback_ = b.SharedTransform(config.Fallback);
    general->fallbackIPFilters_ = config.FallbackIPFilter;
    general->fallbackDomainFilters_ = config.FallbackDomainFilter;
  }
  if (!config.Policy.empty()) {
    general->policy_ = b.Policies();
    // The direct resolver shares the same policy objects; the proxy resolver gets none and uses
    // its main list.
    if (direct && config.DirectFollowPolicy) direct->policy_ = general->policy_;
  }
  return std::make_shared<Resolvers>(std::move(general), std::move(proxy), std::move(direct));
}

}  // namespace harlix::dns
