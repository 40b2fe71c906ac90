/*
 * Runs queries through the real handler chain with a scripted upstream client in place of the
 * network. The fixture installs a hosts table in the process-wide DefaultHosts before each test
 * and empties it afterwards. A test builds an enhancer for the mode it needs, makes the chain from
 * it and a resolver, and sends questions with Ask, which checks what must hold for every answered
 * query. Tables of cases share one chain, so the order of their rows matters where pools hand out
 * addresses or the mapping is overwritten.
 */
#include "Harlix/dns/middleware.h"

#include <gtest/gtest.h>

#include "Harlix/component/resolver/resolver.h"
#include "Harlix/dns/dns_testing.h"
#include "Harlix/log/logtest/log_lines.h"
#include "Harlix/testing/testing.h"

namespace harlix::dns {
namespace {

using component::resolver::HostValue;
using constant::DNSMode;
using harlix::testing::RunTask;
using testing::FakeClient;
using testing::IP;
using testing::SuffixMatcher;

// Names every test's hosts table holds.
void InstallHosts() {
  // The entries cover both families, IPv6 alone, an alias inside the table and an alias whose
  // target, outside.example, must stay absent from it.
  auto t = std::make_shared<component::trie::DomainTrie<HostValue>>();
  // Insert returns an error value that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(t->Insert("both.example", HostValue{false, {IP("192.0.2.1"), IP("2001:db8::1")}, ""}));
  ASSERT_FALSE(t->Insert("six.example", HostValue{false, {IP("2001:db8::6")}, ""}));
  ASSERT_FALSE(t->Insert("alias.example", *component::resolver::NewHostValueByDomain("both.example")));
  ASSERT_FALSE(t->Insert("dangling.example", *component::resolver::NewHostValueByDomain("outside.example")));
  t->Optimize();
  component::resolver::DefaultHosts.store(std::make_shared<const component::resolver::Hosts>(t));
}

// What one query through the chain gave.
struct Outcome {
  Result<MsgPtr> answer;
  std::string type;  // the context's answer type
};

// Holds the upstream and its addresses for the chain under test. The scripted client reads them
// through the fixture, so neither the resolver nor a handler may be used after the test ends.
class Chain : public ::testing::Test {
 protected:
  void SetUp() override { InstallHosts(); }
  void TearDown() override {
    // DefaultHosts outlives the fixture, so an empty table goes back in to keep these names out of
    // other tests.
    component::resolver::DefaultHosts.store(std::make_shared<const component::resolver::Hosts>());
  }

  // A resolver whose one upstream answers address questions with
  // `upstream_ips_` (those of the asked family) and everything else with an
  // empty NOERROR reply.
  ResolverPtr MakeResolver(bool ipv6) {
    // Captures the fixture and not a copy of the addresses, so a test can change `upstream_ips_`
    // between two queries on the same chain.
    auto script = [this](const Msg& q) -> Result<Msg> {
      Msg m = ReplyTo(q, rcode::kSuccess);
      const Question& qq = q.question.front();
      for (const char* s : upstream_ips_) {
        const auto ip = IP(s);
        if (qq.qtype == type::kA && ip.Is4()) m.answer.push_back(NewA(qq.name, 300, ip));
        if (qq.qtype == type::kAAAA && ip.Is6()) m.answer.push_back(NewAAAA(qq.name, 300, ip));
      }
      if (qq.qtype == type::kTXT) m.answer.push_back(NewTXT(qq.name, 300, {"upstream"}));
      return m;
    };
    // Each call replaces `upstream_`, so its call count and last query belong to the resolver made
    // last.
    upstream_ = std::make_shared<FakeClient>("fake", script);
    auto r = NewResolver(Config{.IPv6 = ipv6})->GeneralResolver;
    r->SetMain({upstream_});
    return r;
  }

  ResolverEnhancerPtr FakeIPEnhancer(bool ipv6, bool use_hosts = false) {
    auto skipper = std::make_shared<component::fakeip::Skipper>();
    skipper->Host.push_back(std::make_shared<SuffixMatcher>("real.example"));
    return NewEnhancer(ipv6, DNSMode::kFakeIP, *component::fakeip::New(*netip::Prefix::Parse("198.18.0.1/16"), 1000),
                       *component::fakeip::New(*netip::Prefix::Parse("fc00::/18"), 1000), skipper, use_hosts);
  }

  // Sends one question and returns the answer with the context's type. For answered queries it
  // also checks that the reply carries the query's id and its original question, which covers the
  // alias case where the chain asks for another name.
  Outcome Ask(const handler& h, const char* name, std::uint16_t qtype, std::uint16_t qclass = kClassINET) {
    auto q = std::make_shared<Msg>(Msg::Query(name, qtype));
    q->question.front().qclass = qclass;
    // A fixed id that the reply must repeat, whatever id the upstream exchange used.
    q->id = 4242;
    auto ctx = context::NewDNSContext(Context::Background(), *q);
    Outcome out{RunTask(h(ctx, q)), ""};
    // Read only after the task has run, because the links set the type while they answer.
    out.type = ctx.Type();
    if (out.answer) {
      EXPECT_EQ((*out.answer)->id, 4242);
      EXPECT_TRUE((*out.answer)->response);
      EXPECT_EQ((*out.answer)->question, q->question);
    }
    return out;
  }

  std::vector<const char*> upstream_ips_ = {"93.184.216.34", "2606:2800:220:1::1"};
  std::shared_ptr<FakeClient> upstream_;
};

// Each record as "TYPE data TTL", in order.
std::vector<std::string> Records(const Msg& m) {
  // The TTL at the end tells the sources apart: 10 for hosts, 1 for fake IPs and 300 for the
  // scripted upstream.
  std::vector<std::string> out;
  for (const auto& rr : m.answer) {
    std::string data = rr.rtype == type::kCNAME ? rr.Target() : rr.Address().String();
    // Text data is no address, so a fixed word replaces what Address() gave for it.
    if (rr.rtype == type::kTXT) data = "txt";
    out.push_back(TypeString(rr.rtype) + " " + data + " " + std::to_string(rr.ttl));
  }
  return out;
}

TEST_F(Chain, FakeIPModeAnswersFromThePoolsAndPassesTheRestOn) {
  const struct {
    const char* name;
    std::uint16_t qtype, qclass;
    std::vector<std::string> records;
    const char* type;
    bool asked_upstream;
  } cases[] = {
      {"a.example", type::kA, kClassINET, {"A 198.18.0.4 1"}, "fakeip", false},
      {"A.EXAMPLE", type::kA, kClassINET, {"A 198.18.0.4 1"}, "fakeip", false},
      {"b.example", type::kAAAA, kClassINET, {"AAAA fc00::4 1"}, "fakeip", false},
      {"b.example", type::kHTTPS, kClassINET, {}, "", false},
      {"b.example", type::kSVCB, kClassINET, {}, "", false},
      {"chaos.example", type::kA, kClassCHAOS, {"A 198.18.0.5 1"}, "fakeip", false},
      {"b.example", type::kTXT, kClassINET, {"TXT txt 300"}, "raw", true},
      {"www.real.example", type::kA, kClassINET, {"A 93.184.216.34 300"}, "raw", true},
  };
  auto enhancer = FakeIPEnhancer(true);
  auto h = newHandler(MakeResolver(true), *enhancer);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + TypeString(c.qtype));
    // The client counts over all rows, so each row compares the difference: 1 when the question
    // was passed on and 0 when a link answered it.
    const int before = upstream_->calls;
    auto out = Ask(h, c.name, c.qtype, c.qclass);
    ASSERT_TRUE(out.answer) << out.answer.error().Text();
    EXPECT_EQ(Records(**out.answer), c.records);
    EXPECT_EQ(out.type, c.type);
    EXPECT_EQ(upstream_->calls - before, c.asked_upstream ? 1 : 0);
    EXPECT_EQ((*out.answer)->rcode, rcode::kSuccess);
    EXPECT_TRUE((*out.answer)->authoritative);
  }
  // The filtered name's real address was recorded, the fake ones are in the pool.
  EXPECT_EQ(enhancer->FindHostByIP(IP("93.184.216.34")).first, "www.real.example");
  EXPECT_EQ(enhancer->FindHostByIP(IP("198.18.0.4")).first, "a.example");
  // The mapping link comes after the fake IP link, so a fake address must be known to the pool
  // alone.
  EXPECT_EQ(enhancer->mapping()->Exist(IP("198.18.0.4")), false);
}

TEST_F(Chain, WithoutAPoolOfTheFamilyAddressQuestionsGetNoRecord) {
  // IPv6 off: no IPv6 pool, and hosts answers still come first.
  auto h = newHandler(MakeResolver(false), *FakeIPEnhancer(false, /*use_hosts=*/true));
  auto none = Ask(h, "b.example", type::kAAAA);
  ASSERT_TRUE(none.answer);
  EXPECT_TRUE(Records(**none.answer).empty());
  auto hosts = Ask(h, "both.example", type::kAAAA);
  ASSERT_TRUE(hosts.answer);
  // The hosts link runs before the fake IP link and does not look at the IPv6 setting, so the
  // table's address is given with TTL 10.
  EXPECT_EQ(Records(**hosts.answer), std::vector<std::string>{"AAAA 2001:db8::1 10"});
  EXPECT_EQ(hosts.type, "host");

  // Only an IPv6 pool: A questions get no record.
  auto only6 = NewEnhancer(true, DNSMode::kFakeIP, nullptr,
                           *component::fakeip::New(*netip::Prefix::Parse("fc00::/18"), 1000), nullptr, false);
  auto a = Ask(newHandler(MakeResolver(true), *only6), "b.example", type::kA);
  ASSERT_TRUE(a.answer);
  EXPECT_TRUE(Records(**a.answer).empty());
  // Counts for the resolver made just above: the question ended at the missing pool and never
  // reached the upstream.
  EXPECT_EQ(upstream_->calls, 0);
}

TEST_F(Chain, HostsAnswersAddressesAliasesAndFollowsADanglingAlias) {
  // The last column is the name the upstream saw. For dangling.example it is the alias target and
  // not the asked name, while the type is raw because the resolver gave the addresses.
  const struct {
    const char* name;
    std::uint16_t qtype;
    std::vector<std::string> records;
    const char* type;
    const char* upstream_asked = "";  // the name the upstream was asked, "" none
  } cases[] = {
      {"both.example", type::kA, {"A 192.0.2.1 10"}, "host"},
      {"both.example", type::kAAAA, {"AAAA 2001:db8::1 10"}, "host"},
      {"six.example", type::kA, {}, "host"},
      {"alias.example", type::kA, {"A 192.0.2.1 10"}, "host"},
      {"alias.example", type::kCNAME, {"CNAME both.example. 10"}, "host"},
      // The alias leaves the table: the rest of the chain answers for the
      // target, behind a CNAME from the asked name.
      {"dangling.example", type::kA, {"CNAME outside.example. 10", "A 93.184.216.34 300"}, "raw", "outside.example."},
      // A CNAME question for an address entry is not a hosts answer.
      {"both.example", type::kCNAME, {}, "raw", "both.example."},
  };
  auto enhancer = NewEnhancer(true, DNSMode::kMapping, nullptr, nullptr, nullptr, true);
  auto h = newHandler(MakeResolver(true), *enhancer);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + TypeString(c.qtype));
    // Cleared for each row, so a null pointer afterwards means that this row did not reach the
    // upstream.
    upstream_->last_query = nullptr;
    auto out = Ask(h, c.name, c.qtype);
    ASSERT_TRUE(out.answer) << out.answer.error().Text();
    EXPECT_EQ(Records(**out.answer), c.records);
    EXPECT_EQ(out.type, c.type);
    EXPECT_EQ((*out.answer)->rcode, rcode::kSuccess);
    EXPECT_EQ(upstream_->last_query ? upstream_->last_query->question.front().name : "", c.upstream_asked);
  }
  // The mapping names an address by the name last asked for it.
  EXPECT_EQ(enhancer->FindHostByIP(IP("192.0.2.1")).first, "alias.example");
}

TEST_F(Chain, MappingKeepsOnlyGlobalUnicastAddresses) {
  upstream_ips_ = {"127.0.0.1", "10.0.0.1", "255.255.255.255", "0.0.0.0", "224.0.0.1", "169.254.1.1", "192.0.2.8"};
  auto enhancer = NewEnhancer(true, DNSMode::kMapping, nullptr, nullptr, nullptr, false);
  auto h = newHandler(MakeResolver(true), *enhancer);
  ASSERT_TRUE(Ask(h, "m.example", type::kA).answer);
  // Takes effect on the existing chain, since the script reads the list at each question.
  upstream_ips_ = {"fe80::1", "::1", "2001:db8::8"};
  ASSERT_TRUE(Ask(h, "m6.example", type::kAAAA).answer);
  for (const auto& [ip, host] : std::vector<std::pair<const char*, const char*>>{{"10.0.0.1", "m.example"},
                                                                                 {"192.0.2.8", "m.example"},
                                                                                 {"2001:db8::8", "m6.example"},
                                                                                 {"127.0.0.1", ""},
                                                                                 {"255.255.255.255", ""},
                                                                                 {"0.0.0.0", ""},
                                                                                 {"224.0.0.1", ""},
                                                                                 {"169.254.1.1", ""},
                                                                                 {"fe80::1", ""},
                                                                                 {"::1", ""}}) {
    // An address that was not recorded gives an empty host name.
    EXPECT_EQ(enhancer->FindHostByIP(IP(ip)).first, host) << ip;
  }
}

TEST_F(Chain, NormalModeWithoutHostsIsTheResolverAlone) {
  auto enhancer = NewEnhancer(true, DNSMode::kNormal, nullptr, nullptr, nullptr, false);
  auto h = newHandler(MakeResolver(false), *enhancer);
  auto out = Ask(h, "both.example", type::kA);
  ASSERT_TRUE(out.answer);
  EXPECT_EQ(Records(**out.answer), std::vector<std::string>{"A 93.184.216.34 300"});
  EXPECT_EQ(out.type, "raw");
  EXPECT_TRUE((*out.answer)->authoritative);
  // The resolver's IPv6 is off: AAAA is answered empty without asking.
  auto six = Ask(h, "both.example", type::kAAAA);
  ASSERT_TRUE(six.answer);
  EXPECT_TRUE(Records(**six.answer).empty());
  // The single call is the A question, so the AAAA question added none.
  EXPECT_EQ(upstream_->calls, 1);
  EXPECT_EQ(enhancer->mapping(), nullptr);
}

// Covers the two ways a query ends without a reply: refused before the chain starts, and failed at
// its end.
TEST_F(Chain, ServiceRefusesAQueryWithoutQuestionAndPassesUpstreamErrorsOn) {
  auto failing =
      std::make_shared<FakeClient>("down", [](const Msg&) -> Result<Msg> { return Fail(Error::New("upstream down")); });
  auto r = NewResolver(Config{})->GeneralResolver;
  r->SetMain({failing});
  // The enhancer is a temporary here, which works because the chain keeps nothing that points to
  // it.
  auto service = NewService(r, *NewEnhancer(false, DNSMode::kNormal, nullptr, nullptr, nullptr, false));

  auto empty = std::make_shared<Msg>();
  auto refused = RunTask(service->ServeMsg(Context::Background(), empty));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "at least one question is required");

  // Must exist before the query runs to catch the line that the resolver link logs.
  log::logtest::LogLines lines;
  auto failed =
      RunTask(service->ServeMsg(Context::Background(), std::make_shared<Msg>(Msg::Query("x.example", type::kA))));
  ASSERT_FALSE(failed);
  // The resolver reports its own error for the failed upstream, and the chain passes it on
  // unchanged.
  EXPECT_TRUE(failed.error().Is(ErrAllDNSRequestsFailed())) << failed.error().Text();
  EXPECT_NE(lines.WaitFor("[DNS Server] Exchange ;x.example.\tIN\t A failed: all DNS requests failed"), "");
}

}  // namespace
}  // namespace harlix::dns
