/*
 * Runs resolvers built by NewResolver against scripted FakeServer upstreams, each normally
 * answering with an address of its own, so that the address in a reply tells which upstream
 * decided it. Ask drives one exchange to its end and flattens the outcome to a string, while the
 * servers' query counts separate answers from the cache or a merged flight from those that went
 * upstream. Several tests rely on real time: a server's delay, the caller's deadline and the
 * asserted bounds belong together and must be changed together.
 */
#include "Harlix/dns/resolver.h"

#include <gtest/gtest.h>

#include "Harlix/component/resolver/resolver.h"
#include "Harlix/dns/dns_testing.h"
#include "Harlix/testing/testing.h"

namespace harlix::dns {
namespace {

using namespace std::chrono_literals;
using harlix::testing::RunTask;
using harlix::testing::Start;
using testing::Answer;
using testing::FakeServer;
using testing::IP;
using testing::SuffixMatcher;

NameServer Udp(const FakeServer& s) { return NameServer{.Addr = s.Addr()}; }

// Answers every address question with `ip` (A or AAAA alike), TXT with a
// text naming the server, everything else with NOERROR and no record.
testing::Script Always(const char* ip) {
  // The capture holds the pointer, not the text, so `ip` must outlive the script; string literals
  // do.
  return [ip](const Msg& q) -> Result<Msg> {
    if (q.question[0].qtype == type::kTXT) {
      Msg m = ReplyTo(q, rcode::kSuccess);
      m.answer.push_back(NewTXT(q.question[0].name, 60, {ip}));
      return m;
    }
    if (q.question[0].qtype == type::kA || q.question[0].qtype == type::kAAAA) return Answer(q, {ip});
    return ReplyTo(q, rcode::kSuccess);
  };
}

MsgPtr QueryFor(const char* name, std::uint16_t t) { return std::make_shared<Msg>(Msg::Query(name, t)); }

// Gives "error: ..." when the exchange fails, else the text of the first TXT record or the first
// address. An address-less reply yields its rcode, so an empty but successful answer reads
// "NOERROR", not an error.
std::string Ask(const std::shared_ptr<Resolvers>& r, const char* name, std::uint16_t t = type::kA) {
  auto answer = RunTask(r->ExchangeContext(Context::Background(), QueryFor(name, t)));
  if (!answer) return "error: " + answer.error().Text();
  if (t == type::kTXT) {
    if ((*answer)->answer.empty()) return "";
    const auto& d = (*answer)->answer[0].rdata;
    return std::string(d.begin() + 1, d.end());
  }
  auto ips = msgToIP(**answer);
  return ips.empty() ? RcodeString((*answer)->rcode) : ips[0].String();
}

class PrefixMatcher final : public constant::IpMatcher {
 public:
  explicit PrefixMatcher(const char* p) : p_(*netip::Prefix::Parse(p)) {}
  bool MatchIp(const netip::Addr& ip) const override { return p_.Contains(ip); }

 private:
  netip::Prefix p_;
};

TEST(Resolver, TenConcurrentQuestionsMakeOneUpstreamQuery) {
  // The 200 ms delay keeps the first flight open long enough for the other nine questions to join
  // it.
  FakeServer s(Always("192.0.2.1"), 200ms);
  auto r = NewResolver(Config{.Main = {Udp(s)}});
  std::vector<std::shared_ptr<Chan<Result<MsgPtr>>>> waits;
  for (int i = 0; i < 10; ++i)
    waits.push_back(Start(r->ExchangeContext(Context::Background(), QueryFor("one.test", type::kA))));
  std::set<const Msg*> distinct;
  for (auto& w : waits) {
    // The deadline turns an answer that never comes into a failed assertion instead of a hang.
    auto got = RunTask(w->Recv(Clock::now() + 5s));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(msgToIP(***got), std::vector<netip::Addr>{IP("192.0.2.1")});
    distinct.insert(got->value().get());
  }
  EXPECT_EQ(s.queries(), 1);
  // The flight is shared but its message is not: ten callers hold ten separate objects, so one may
  // alter its answer without touching another's.
  EXPECT_EQ(distinct.size(), 10u);
  // Letter case makes another question, hence another flight.
  EXPECT_EQ(Ask(r, "ONE.test"), "192.0.2.1");
  EXPECT_EQ(s.queries(), 2);
}

TEST(Resolver, ServesTheCacheAfterTheUpstreamIsGoneAndFailsOnceItIsCleared) {
  FakeServer s(Always("192.0.2.1"));
  auto r = NewResolver(Config{.Main = {Udp(s)}});
  EXPECT_EQ(Ask(r, "cached.test"), "192.0.2.1");
  // With the upstream closed, the next answer can come only from the cache.
  s.Close();
  auto hit = RunTask(r->ExchangeContext(Context::Background(), QueryFor("cached.test", type::kA)));
  ASSERT_TRUE(hit);
  // The range leaves two seconds for the time the entry has already spent in the cache.
  EXPECT_LE((*hit)->answer[0].ttl, 300u);
  EXPECT_GE((*hit)->answer[0].ttl, 298u);
  r->ClearCache();
  const std::string err = Ask(r, "cached.test");
  // Only the start is compared, since the rest carries the text of the underlying failure.
  EXPECT_TRUE(err.starts_with("error: all DNS requests failed, first error: ")) << err;
}

TEST(Resolver, AnswersFromTheCacheWithTheTimeLeftOrTTLOneAndARefresh) {
  FakeServer s(Always("192.0.2.9"));
  auto r = NewResolver(Config{.Main = {Udp(s)}});
  auto& cache = r->GeneralResolver->cache();
  Msg stored = Answer(Msg::Query("aged.test", type::kA), {"192.0.2.1"}, 300);
  stored.ns.push_back(NewTXT("aged.test.", 120, {"x"}));
  // The cache is filled by hand here, so the key must be the one ExchangeContext derives from the
  // same question.
  const std::string key = stored.question[0].String();
  // The cache keeps whole seconds: start in the first half of a second, so
  // that an expiry 91 whole seconds on leaves between 90.5 and 91 seconds.
  while (std::chrono::system_clock::now().time_since_epoch() % 1s > 500ms) std::this_thread::sleep_for(10ms);
  const auto now = std::chrono::system_clock::now();
  // At 1000.3 s the expiry is 1091 s, which leaves 90.7 s and is reported as 90. The half second
  // or more in hand lets the exchange run before the count falls to 89.
  cache.SetWithExpire(key, Copy(stored), std::chrono::floor<std::chrono::seconds>(now) + 91s);
  auto fresh = RunTask(r->ExchangeContext(Context::Background(), QueryFor("aged.test", type::kA)));
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->answer[0].ttl, 90u);
  // The records went in with TTLs of 300 and 120 and both come out as 90: the time left replaces
  // each TTL in the answer and authority sections and is not subtracted from it.
  EXPECT_EQ((*fresh)->ns[0].ttl, 90u);
  EXPECT_EQ(s.queries(), 0);

  // Overwrites the same key with an entry that expired ten seconds ago.
  cache.SetWithExpire(key, Copy(stored), now - 10s);
  auto stale = RunTask(r->ExchangeContext(Context::Background(), QueryFor("aged.test", type::kA)));
  ASSERT_TRUE(stale);
  EXPECT_EQ(msgToIP(**stale)[0], IP("192.0.2.1"));
  EXPECT_EQ((*stale)->answer[0].ttl, 1u);
  EXPECT_EQ((*stale)->ns[0].ttl, 1u);
  // The refresh in the background replaces the entry.
  for (int i = 0; i < 100 && s.queries() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s.queries(), 1);
  // The server counts a query before its reply has reached the cache, so the content is polled
  // too, for up to about two seconds of sleep.
  for (int i = 0; i < 100 && Ask(r, "aged.test") != "192.0.2.9"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Ask(r, "aged.test"), "192.0.2.9");
}

TEST(Resolver, ACallerLeavingEarlyStillFillsTheCache) {
  FakeServer s(Always("192.0.2.1"), 300ms);
  auto r = NewResolver(Config{.Main = {Udp(s)}});
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  const auto start = Clock::now();
  auto early = RunTask(r->ExchangeContext(ctx, QueryFor("slow.test", type::kA)));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "context deadline exceeded");
  // The server needs 300 ms, so returning within 250 ms shows that the caller left at its own
  // deadline and did not wait for the answer.
  EXPECT_LT(Clock::now() - start, 250ms);
  // The flight outlives the caller that gave up: the next caller joins it
  // while it is under way or reads what it stored, one query either way.
  EXPECT_EQ(Ask(r, "slow.test"), "192.0.2.1");
  EXPECT_EQ(s.queries(), 1);  // the flight and the refresh merged
}

TEST(Resolver, PoliciesGoInConfigurationOrder) {
  FakeServer main(Always("192.0.2.100")), s1(Always("192.0.2.1")), s2(Always("192.0.2.2")), s3(Always("192.0.2.3"));
  Config config{.Main = {Udp(main)}};
  config.Policy = {
      Policy{.Domain = "a.example", .NameServers = {Udp(s1)}},
      Policy{.Matcher = std::make_shared<SuffixMatcher>("listed.example"), .NameServers = {Udp(s2)}},
      Policy{.Domain = "+.example", .NameServers = {Udp(s3)}},
      Policy{.Domain = "twice.test", .NameServers = {Udp(s1)}},
      Policy{.Domain = "twice.test", .NameServers = {Udp(s2)}},
  };
  auto r = NewResolver(config);
  // Five entries make three policies: neighbouring domain entries share one trie, and the matcher
  // between them splits the run. That gives a trie with "a.example", the matcher, then a trie with
  // the other three.
  ASSERT_EQ(r->GeneralResolver->policy().size(), 3u);
  // "a.example" and "b.listed.example" also fit "+.example" but stop at the earlier policy.
  // "+.example" covers "example" itself, and of the two "twice.test" entries in one trie the later
  // wins.
  const std::pair<const char*, const char*> cases[] = {
      {"a.example", "192.0.2.1"}, {"b.listed.example", "192.0.2.2"}, {"b.example", "192.0.2.3"},
      {"example", "192.0.2.3"},   {"twice.test", "192.0.2.2"},       {"other.test", "192.0.2.100"},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(Ask(r, name), want) << name;
    EXPECT_EQ(Ask(r, name, type::kTXT), want) << name << " TXT";
  }
}

TEST(Resolver, FallbackTakesOverForFilteredAddressesNonAddressAnswersAndFilteredNames) {
  FakeServer main([](const Msg& q) -> Result<Msg> {
    const std::string name = q.question[0].name;
    if (name.starts_with("inner.")) return Answer(q, {"10.1.2.3"});
    if (name.starts_with("gone.")) return ReplyTo(q, rcode::kNameError);
    return Always("192.0.2.1")(q);
  });
  FakeServer fallback(Always("198.51.100.1")), policy(Always("203.0.113.1"));
  Config config{.Main = {Udp(main)}, .Fallback = {Udp(fallback)}};
  config.FallbackIPFilter = {std::make_shared<PrefixMatcher>("10.0.0.0/8")};
  config.FallbackDomainFilter = {std::make_shared<SuffixMatcher>("only-fallback.test")};
  config.Policy = {Policy{.Domain = "+.pinned.test", .NameServers = {Udp(policy)}}};
  auto r = NewResolver(config);
  const struct {
    const char* name;
    std::uint16_t t;
    const char* want;
  } cases[] = {
      {"outer.test", type::kA, "192.0.2.1"},
      {"inner.test", type::kA, "198.51.100.1"},
      {"gone.test", type::kA, "198.51.100.1"},
      {"outer.test", type::kCNAME, "NOERROR"},  // answered by the fallback: no address in a CNAME answer
      {"x.only-fallback.test", type::kA, "198.51.100.1"},
      {"outer.test", type::kTXT, "192.0.2.1"},
      {"inner.pinned.test", type::kA, "203.0.113.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ask(r, c.name, c.t), c.want) << c.name << " " << TypeString(c.t);
  // The fallback heard the four questions above it decided; the main side
  // never heard the name of the domain filter.
  EXPECT_EQ(fallback.queries(), 4);
  // The five are the A questions for outer, inner and gone, and the CNAME and TXT questions for
  // outer. The fallback's four exclude outer's A question, so an acceptable main answer leaves the
  // fallback unasked.
  EXPECT_EQ(main.queries(), 5);
}

TEST(Resolver, LookupIPWaitsForAAAAOnlyAWhileAfterA) {
  FakeServer v4only(
      [](const Msg& q) -> Result<Msg> {
        if (q.question[0].qtype == type::kA) return Answer(q, {"192.0.2.1"});
        return Answer(q, {"2001:db8::1"});
      },
      300ms);
  FakeServer v6only([](const Msg& q) -> Result<Msg> {
    if (q.question[0].qtype == type::kAAAA) return Answer(q, {"2001:db8::1"});
    return ReplyTo(q, rcode::kNameError);
  });
  {
    // The server answers one question at a time: A after 300 ms, AAAA after
    // 600 ms, which the 100 ms default wait does not cover.
    auto r = NewResolver(Config{.Main = {Udp(v4only)}});
    auto ips = RunTask(r->LookupIP(Context::Background(), "wait.test"));
    ASSERT_TRUE(ips);
    EXPECT_EQ(*ips, std::vector<netip::Addr>{IP("192.0.2.1")});
  }
  {
    // The AAAA answer comes one 300 ms turn after the A answer, well inside a wait of 1000 ms, so
    // both addresses are returned.
    auto r = NewResolver(Config{.Main = {Udp(v4only)}, .IPv6Timeout = 1000});
    auto ips = RunTask(r->LookupIP(Context::Background(), "wait2.test"));
    ASSERT_TRUE(ips);
    EXPECT_EQ(ips->size(), 2u);
  }
  // The A half ends in a name error here, yet LookupIP succeeds with the AAAA address alone;
  // LookupIPv4 has no second half to fall back on and reports ErrIPNotFound.
  auto r6 = NewResolver(Config{.Main = {Udp(v6only)}});
  auto ips = RunTask(r6->LookupIP(Context::Background(), "six.test"));
  ASSERT_TRUE(ips) << ips.error().Text();
  EXPECT_EQ(*ips, std::vector<netip::Addr>{IP("2001:db8::1")});
  auto none = RunTask(r6->LookupIPv4(Context::Background(), "six.test"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(component::resolver::ErrIPNotFound()));
}

TEST(Resolver, AddressLiteralsNeedNoQuery) {
  FakeServer s(Always("192.0.2.1"));
  auto r = NewResolver(Config{.Main = {Udp(s)}});
  auto ctx = Context::Background();
  EXPECT_EQ(*RunTask(r->LookupIPv4(ctx, "192.0.2.7")), std::vector<netip::Addr>{IP("192.0.2.7")});
  // An IPv4-mapped literal is unwrapped first, so it counts as IPv4 and comes back in plain form.
  EXPECT_EQ(*RunTask(r->LookupIPv4(ctx, "::ffff:192.0.2.7")), std::vector<netip::Addr>{IP("192.0.2.7")});
  EXPECT_EQ(RunTask(r->LookupIPv6(ctx, "192.0.2.7")).error().Text(), "ip version error");
  EXPECT_EQ(*RunTask(r->LookupIPv6(ctx, "2001:db8::7")), std::vector<netip::Addr>{IP("2001:db8::7")});
  // Both families at once: the literal alone, an IPv4-mapped one as IPv4.
  EXPECT_EQ(*RunTask(r->LookupIP(ctx, "192.0.2.7")), std::vector<netip::Addr>{IP("192.0.2.7")});
  EXPECT_EQ(*RunTask(r->LookupIP(ctx, "::ffff:192.0.2.7")), std::vector<netip::Addr>{IP("192.0.2.7")});
  EXPECT_EQ(*RunTask(r->LookupIP(ctx, "2001:db8::7")), std::vector<netip::Addr>{IP("2001:db8::7")});
  // Has to stand before the ResolveECH call below, which does query the server and finds no record
  // in its NOERROR reply.
  EXPECT_EQ(s.queries(), 0);
  auto empty = std::make_shared<Msg>();
  EXPECT_EQ(RunTask(r->ExchangeContext(ctx, empty)).error().Text(), "should have one question at least");
  EXPECT_EQ(RunTask(r->ResolveECH(ctx, "no-ech.test")).error().Text(), "no ECH config found in DNS records");
}

TEST(NewResolver, SharesClientsOfEqualEntriesAndBuildsOnlyWhatIsConfigured) {
  // No question is asked in this test, so nothing needs to listen on these ports.
  const NameServer a{.Addr = "127.0.0.1:1053"}, b{.Addr = "127.0.0.1:2053"};
  Config config{.Main = {a}, .Fallback = {a, b}, .Default = {a}, .DirectServer = {b}};
  config.Policy = {Policy{.Domain = "p.test", .NameServers = {b}}};
  config.DirectFollowPolicy = true;
  config.FallbackIPFilter = {std::make_shared<PrefixMatcher>("10.0.0.0/8")};
  auto r = NewResolver(config);
  const auto& general = *r->GeneralResolver;
  // Clients are compared by pointer: equality means the very same object, not merely the same
  // address.
  EXPECT_EQ(general.main()[0], general.fallback()[0]);
  EXPECT_EQ(r->DirectResolver->main()[0], general.fallback()[1]);
  EXPECT_NE(general.defaultResolver()->main()[0], general.main()[0]);  // bootstrap clients stand alone
  EXPECT_EQ(r->DirectResolver->policy(), general.policy());
  EXPECT_EQ(r->ProxyResolver, nullptr);
  // Invalid() returns true when there are main upstreams, hence true here and false for the empty
  // configuration below.
  EXPECT_TRUE(r->Invalid());
  // An unset timeout stays 0 in the resolver; the 100 ms default is not filled in at construction.
  EXPECT_EQ(general.ipv6Timeout(), 0ms);

  EXPECT_FALSE(NewResolver(Config{})->Invalid());
  // An address filter without fallback servers does not create a fallback list.
  auto no_fallback = NewResolver(Config{.Main = {a}, .FallbackIPFilter = config.FallbackIPFilter});
  EXPECT_TRUE(no_fallback->GeneralResolver->fallback().empty());
  EXPECT_EQ(NewResolver(Config{.Main = {a}, .IPv6Timeout = 250})->GeneralResolver->ipv6Timeout(), 250ms);
}

}  // namespace
}  // namespace harlix::dns
