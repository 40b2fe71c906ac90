/*
 * Tests the shared DNS helpers from the query side to the cache side. Upstreams that get asked are
 * scripted fakes or response-code clients; the udp, tcp and tls clients are only built and have
 * their fields read. A script turns the query it receives into a reply, the helper under test runs
 * to its end through RunTask, and the checks then look at the reply, at the query the fake saw and
 * at the caller's own message. The cache and TTL tests need no client and work on messages built
 * by hand.
 */
#include "Harlix/dns/util.h"

#include <gtest/gtest.h>

#include "Harlix/dns/dns_testing.h"
#include "Harlix/testing/testing.h"

namespace harlix::dns {
namespace {

using namespace std::chrono_literals;
using harlix::testing::RunTask;
using testing::Answer;
using testing::FakeClient;
using testing::IP;
using testing::Script;

// The query is shared by pointer, so a test that keeps its copy can check afterwards whether a
// client altered it.
MsgPtr QueryFor(const char* name, std::uint16_t t) { return std::make_shared<Msg>(Msg::Query(name, t)); }

Script Code(int rc) {
  return [rc](const Msg& q) -> Result<Msg> { return ReplyTo(q, rc); };
}
// Captures the pointer, not the text, so `ip` must outlive the script; the string literals passed
// here do.
Script AddrAnswer(const char* ip) {
  return [ip](const Msg& q) -> Result<Msg> { return Answer(q, {ip}); };
}

// Only the exact text "true" switches a wrapper on: "True" and "1" let the query through to the
// client beneath. A wrapper also leaves the other address family alone, as the A query under
// "disable-ipv6" shows.
TEST(Transform, WrapsForTheOptionsInTheirOrder) {
  auto disabled = [](Params p) {
    return transform({NameServer{.Net = "rcode", .Addr = "success", .Params = std::move(p)}}, nullptr).front();
  };
  // The disable wrapper answers locally: authoritative, unlike the
  // response-code client beneath it.
  for (const auto& [params, qtype, local] : std::vector<std::tuple<Params, std::uint16_t, bool>>{
           {{{"disable-ipv6", "true"}}, type::kAAAA, true},
           {{{"disable-ipv6", "true"}}, type::kA, false},
           {{{"disable-ipv6", "True"}}, type::kAAAA, false},
           {{{"disable-ipv4", "true"}}, type::kA, true},
           {{{"disable-ipv4", "1"}}, type::kA, false},
       }) {
    auto answer = RunTask(disabled(params)->ExchangeContext(Context::Background(), QueryFor("x.org", qtype)));
    ASSERT_TRUE(answer);
    // Both possible repliers give an empty answer, so these two flags are what tells them apart.
    EXPECT_EQ((*answer)->authoritative, local) << params.begin()->first << "=" << params.begin()->second;
    EXPECT_EQ((*answer)->recursion_available, local);
    EXPECT_TRUE((*answer)->answer.empty());
  }
  auto rc = transform({NameServer{.Net = "rcode", .Addr = "name_error"}}, nullptr).front();
  EXPECT_EQ(rc->Address(), "rcode://name_error");
  auto udp = transform({NameServer{.Addr = "[2001:db8::1]:53"}}, nullptr).front();
  EXPECT_EQ(udp->Address(), "udp://[2001:db8::1]:53");
}

// The option data is a two-byte family (1 for IPv4, 2 for IPv6), the prefix length, a zero scope
// length, then only the address bytes the prefix reaches. A /22 needs three bytes, so the final 7
// is dropped, and a /56 needs seven. A bare address counts as its full length, here 32.
TEST(Transform, SendsTheClientSubnetOnACopy) {
  const struct {
    const char* ecs;
    std::vector<std::uint8_t> want;  // the option's data, empty: no option
  } cases[] = {
      {"198.51.100.7", {0, 1, 32, 0, 198, 51, 100, 7}},
      {"198.51.100.7/22", {0, 1, 22, 0, 198, 51, 100}},
      {"2001:db8::/56", {0, 2, 56, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0}},
      {"not-an-address", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ecs);
    auto fake = std::make_shared<FakeClient>("fake", Code(rcode::kSuccess));
    auto wrapped = warpClientWithEdns0Subnet(fake, {{"ecs", c.ecs}});
    auto query = QueryFor("x.org", type::kA);
    ASSERT_TRUE(RunTask(wrapped->ExchangeContext(Context::Background(), query)));
    EXPECT_EQ(query->IsEdns0(), nullptr);  // the caller's query is untouched
    const RR* opt = fake->last_query->IsEdns0();
    // Text that does not parse does not fail the exchange: the query still goes out, without an
    // OPT record.
    if (c.want.empty()) {
      EXPECT_EQ(opt, nullptr);
      continue;
    }
    ASSERT_NE(opt, nullptr);
    ASSERT_EQ(opt->options.size(), 1u);
    EXPECT_EQ(opt->options[0].code, kEdns0Subnet);
    EXPECT_EQ(opt->options[0].data, c.want);
  }
}

TEST(SetEdns0Subnet, KeepsOrRewritesAnOptionAlreadyThere) {
  const auto prefix = *netip::Prefix::Parse("192.0.2.0/24");
  Msg m = Msg::Query("x.org", type::kA);
  m.extra.push_back(NewOPT(1232));
  m.extra.back().options.push_back(EdnsOption{10, {1, 2, 3, 4, 5, 6, 7, 8}});  // a cookie
  EXPECT_TRUE(setEdns0Subnet(m, prefix, false));
  ASSERT_EQ(m.IsEdns0()->options.size(), 2u);  // appended beside the cookie
  EXPECT_FALSE(setEdns0Subnet(m, *netip::Prefix::Parse("10.0.0.0/8"), false));
  EXPECT_EQ(m.IsEdns0()->options[1].data, (std::vector<std::uint8_t>{0, 1, 24, 0, 192, 0, 2}));
  // With the flag the option is replaced rather than added, so the count stays 2 and the cookie
  // keeps its place; a /8 leaves a single address byte.
  EXPECT_TRUE(setEdns0Subnet(m, *netip::Prefix::Parse("10.0.0.0/8"), true));
  ASSERT_EQ(m.IsEdns0()->options.size(), 2u);
  EXPECT_EQ(m.IsEdns0()->options[1].data, (std::vector<std::uint8_t>{0, 1, 8, 0, 10}));
}

TEST(BatchExchange, FirstUsefulAnswerWins) {
  struct Up {
    Script script;
    Duration delay;
  };
  // The delays fix the order of arrival. SERVFAIL at 0 ms does not end the wait for the address at
  // 50 ms, while NXDOMAIN is a real answer and does. When all fail, the text quotes the failure
  // that came first; an empty list has none to quote.
  const struct {
    const char* name;
    std::vector<Up> ups;
    int want_rcode;  // -1: an error
    std::string want_error;
  } cases[] = {
      {"SERVFAIL fast, NOERROR later", {{Code(rcode::kServerFailure), 0ms}, {AddrAnswer("192.0.2.1"), 50ms}}, 0, ""},
      {"NXDOMAIN fast wins over a slower address",
       {{Code(rcode::kNameError), 0ms}, {AddrAnswer("192.0.2.1"), 200ms}},
       3,
       ""},
      {"both fail",
       {{Code(rcode::kServerFailure), 0ms}, {Code(rcode::kRefused), 30ms}},
       -1,
       "all DNS requests failed, first error: server failure: SERVFAIL"},
      {"none", {}, -1, "all DNS requests failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<dnsClientPtr> clients;
    for (const auto& u : c.ups) clients.push_back(std::make_shared<FakeClient>("fake", u.script, u.delay));
    auto r =
        RunTask(batchExchange(harlix::testing::Tasks(), Context::Background(), clients, QueryFor("x.org", type::kA)));
    EXPECT_TRUE(r.storable);
    if (c.want_rcode < 0) {
      ASSERT_FALSE(r.answer);
      EXPECT_EQ(r.answer.error().Text(), c.want_error);
      // The quoted failure changes the text but not the identity, so callers can test for this
      // error with Is.
      EXPECT_TRUE(r.answer.error().Is(ErrAllDNSRequestsFailed()));
      continue;
    }
    ASSERT_TRUE(r.answer) << r.answer.error().Text();
    EXPECT_EQ((*r.answer)->rcode, c.want_rcode);
  }
}

TEST(BatchExchange, AResponseCodeClientAnswersForTheWholeList) {
  auto refused = *newRCodeClient("refused");
  auto udp = std::make_shared<FakeClient>("fake", AddrAnswer("192.0.2.1"), 20ms);
  // REFUSED would lose as an upstream's reply but wins here, in either position. With `refused`
  // first, `udp` is not started; with it second, `udp` has started but its 20 ms are not waited
  // for. One call over both rounds is therefore expected.
  for (const auto& list : {std::vector<dnsClientPtr>{refused, udp}, std::vector<dnsClientPtr>{udp, refused}}) {
    auto r = RunTask(batchExchange(harlix::testing::Tasks(), Context::Background(), list, QueryFor("x.org", type::kA)));
    ASSERT_TRUE(r.answer);
    EXPECT_EQ((*r.answer)->rcode, rcode::kRefused);
    EXPECT_FALSE(r.storable);
  }
  EXPECT_EQ(udp->calls.load(), 1);  // started only when it came first
}

TEST(RCodeClient, AnswersWithItsCodeAndLeavesTheQueryAlone) {
  auto c = *newRCodeClient("name_error");
  auto query = QueryFor("x.org", type::kA);
  auto answer = RunTask(c->ExchangeContext(Context::Background(), query));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)->rcode, rcode::kNameError);
  EXPECT_EQ((*answer)->id, query->id);
  EXPECT_EQ((*answer)->question, query->question);
  EXPECT_TRUE((*answer)->response);
  // The reply must be a separate message: the response bit set on the shared query would be seen
  // by everyone holding it.
  EXPECT_FALSE(query->response);
  EXPECT_EQ(newRCodeClient("nope").error().Text(), "unsupported RCode type: nope");
}

TEST(NewClient, ReadsTheNetNameAndTheCertificateSwitch) {
  const struct {
    const char* net;
    const char* skip;
    const char* schema;
    bool skip_verify;
  } cases[] = {
      {"", "true", "udp", true},      {"udp", "", "udp", false},        {"tcp", "True", "tcp", false},
      {"tcp-tls", "1", "tls", false}, {"tcp-tls", "true", "tls", true},
  };
  for (const auto& c : cases) {
    // No query is sent. An empty net name means udp, "tcp-tls" is reported as "tls", and the
    // switch again needs the exact text "true".
    auto cl = newClient("192.0.2.1:53", nullptr, c.net, {{"skip-cert-verify", c.skip}}, nullptr, "");
    EXPECT_EQ(cl->schema(), c.schema) << c.net;
    EXPECT_EQ(cl->skip_cert_verify(), c.skip_verify) << c.net << " " << c.skip;
  }
}

TEST(Cache, StoresForTheSmallestTTLAndLowersTTLsOnTheWayOut) {
  auto cache = newCache("", 0);
  const auto now = std::chrono::system_clock::now();
  auto stored_for = [&](const Msg& m) -> std::optional<std::chrono::seconds> {
    // Without this, a message that putMsgToCache declines would seem stored, because the previous
    // case's entry would still be under "k".
    cache->Clear();
    putMsgToCache(*cache, "k", m.question.front(), m);
    auto [v, expires, found] = cache->GetWithExpire("k");
    if (!found) return std::nullopt;
    // `now` was read before the store and the cast truncates, hence the tolerance of one second in
    // the checks.
    return std::chrono::duration_cast<std::chrono::seconds>(expires - now);
  };
  Msg m = Answer(Msg::Query("x.org", type::kA), {"192.0.2.1"}, 300);
  // The authority section counts too: its 60 beats the answer's 300 and sets the expiry.
  m.ns.push_back(NewTXT("x.org.", 60, {"soa stand-in"}));
  auto sixty = stored_for(m);
  ASSERT_TRUE(sixty);
  EXPECT_NEAR(sixty->count(), 60, 1);

  Msg hit = m;
  // Each section is lowered by its own smallest TTL: the answer by 270, from 300 to 30, and the
  // authority by 30, from 60 to 30. One shared step of 30 would leave the answer at 270.
  updateMsgTTL(hit, 30);
  EXPECT_EQ(hit.answer[0].ttl, 30u);
  EXPECT_EQ(hit.ns[0].ttl, 30u);

  // SERVFAIL gets its fixed time even with no records, whereas the equally empty NXDOMAIN has no
  // TTL to go by and is not kept.
  EXPECT_NEAR(stored_for(ReplyTo(m, rcode::kServerFailure))->count(), 5, 1);
  EXPECT_FALSE(stored_for(ReplyTo(m, rcode::kNameError)));  // no record at all
  Msg acme = Answer(Msg::Query("_acme-challenge.example.org", type::kTXT), {}, 0);
  acme.answer.push_back(NewTXT("_acme-challenge.example.org.", 60, {"token"}));
  EXPECT_FALSE(stored_for(acme));
  // Same record and TTL, so only the case of the name differs: the challenge prefix is matched
  // case-sensitively.
  Msg upper = acme;
  upper.question[0].name = "_ACME-CHALLENGE.example.org.";
  EXPECT_TRUE(stored_for(upper));
}

TEST(Cache, UpdateTTLNeverRaisesNorDropsBelowOne) {
  std::vector<RR> rrs = {NewA("a.", 100, IP("192.0.2.1")), NewA("a.", 10, IP("192.0.2.2")),
                         NewA("a.", 0, IP("192.0.2.3"))};
  // In unsigned 32-bit arithmetic 0 - 5 is 4294967291, and taking that from 100 would wrap round
  // to 105, so the record must keep its 100.
  updateTTL(rrs, 5);  // min 0: delta wraps, nothing may grow
  EXPECT_EQ(rrs[0].ttl, 100u);
  rrs = {NewA("a.", 100, IP("192.0.2.1")), NewA("a.", 10, IP("192.0.2.2"))};
  // The smallest is 10, so every record drops by 9: 100 becomes 91 and 10 becomes 1.
  updateTTL(rrs, 1);
  EXPECT_EQ(rrs[0].ttl, 91u);
  EXPECT_EQ(rrs[1].ttl, 1u);
}

TEST(MsgToIP, TakesAddressesOfAddressRecordsInOrder) {
  Msg m = Msg::Query("x.org", type::kA);
  m.answer.push_back(NewCNAME("x.org.", 60, "y.org"));
  m.answer.push_back(NewA("y.org.", 60, IP("192.0.2.1")));
  // An IPv4-mapped address in an AAAA record is expected back as plain IPv4. The CNAME before it
  // adds nothing to the list.
  m.answer.push_back(NewAAAA("y.org.", 60, IP("::ffff:192.0.2.2")));
  m.answer.push_back(NewA("y.org.", 60, IP("192.0.2.3")));
  EXPECT_EQ(msgToIP(m), (std::vector<netip::Addr>{IP("192.0.2.1"), IP("192.0.2.2"), IP("192.0.2.3")}));
  // All trailing dots are stripped, not just the root one.
  m.question[0].name = "x.org...";
  EXPECT_EQ(msgToDomain(m), "x.org");
  EXPECT_EQ(msgToQtype(m).second, "A");
}

}  // namespace
}  // namespace harlix::dns
