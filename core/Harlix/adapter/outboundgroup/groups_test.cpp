/*
 * Runs the selector, fallback, url-test and load-balance groups against loopback endpoints whose
 * delay and up or down state the tests control. Members builds the endpoints, the proxies that
 * lead to them and one provider; Measure changes the endpoints and reruns the provider's check, so
 * that the proxies hold fresh results for kProbe. A group built on that provider reads those
 * results, and the tests compare the names given by Now or Unwrap. Measure must come before any
 * expectation that rests on delays or on a member being dead.
 */
#include "Harlix/adapter/outboundgroup/groups.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "Harlix/adapter/provider/provider.h"
#include "Harlix/adapter/provider/provider_testing.h"
#include "Harlix/component/profile/cachefile/cachefile.h"
#include "Harlix/testing/testing.h"

namespace harlix::adapter::outboundgroup {
namespace {

using namespace std::chrono_literals;
using harlix::testing::RunTask;
using provider::providertest::DelayServer;

// Members and Opt must use this same URL: alive state is looked up per test URL, so a group with
// another one would not see what Measure recorded.
const std::string kProbe = "http://probe.test/generate_204";

// Members that each lead to their own loopback endpoint; the test sets each
// endpoint's answer delay or takes it down, then runs the provider's check.
struct Members {
  // Servers and proxies are filled in step, so index i means the same member in both and in the
  // delays given to Measure.
  explicit Members(const std::vector<std::string>& names) {
    for (const auto& n : names) {
      servers.push_back(std::make_unique<DelayServer>());
      proxies.push_back(provider::providertest::FixedProxy(n, servers.back()->Addr()));
    }
    // The arguments are a probe timeout of 1500 ms, interval 0 and lazy off; the tests start the
    // checks themselves through Measure.
    own = std::move(*provider::NewCompatibleProvider("own", proxies,
                                                     provider::NewHealthCheck(proxies, kProbe, 1500, 0, false, {})));
  }
  // Delay in ms per member, -1 for down; then a fresh measurement.
  void Measure(const std::vector<int>& delays) {
    // A list shorter than the members leaves the remaining endpoints as they were.
    for (size_t i = 0; i < delays.size(); ++i) {
      servers[i]->state().down = delays[i] < 0;
      // The -1 that marks a down member is raised to 0 here, so the server is not given a negative
      // delay.
      servers[i]->state().delay_ms = std::max(0, delays[i]);
    }
    // Checks are at least 1 s apart, and on a loaded machine a check can be
    // skipped or a probe time out: measure again until every member's state
    // is the one set (a few tries at most).
    for (int attempt = 0; attempt < 5; ++attempt) {
      // The pause comes before the check, because a check started within 1 s of the previous one
      // could be skipped and leave old results.
      std::this_thread::sleep_for(1100ms);
      RunTask(own->HealthCheck());
      bool settled = true;
      // Only the alive flag is compared, not the measured delay. For delays {5, -1} it settles
      // when the first member is alive and the second is not.
      for (size_t i = 0; i < delays.size(); ++i) settled &= proxies[i]->AliveForTestUrl(kProbe) == (delays[i] >= 0);
      if (settled) break;
    }
  }
  Providers providers() const { return {own}; }

  // Fields are destroyed in reverse order, so the provider handle and the proxies are released
  // before the endpoints they lead to.
  std::vector<std::unique_ptr<DelayServer>> servers;
  std::vector<constant::ProxyPtr> proxies;
  std::shared_ptr<provider::CompatibleProvider> own;
};

// Leaves every option not set here at its default; a test that needs another value changes the
// returned copy.
GroupCommonOption Opt(const std::string& name) {
  GroupCommonOption o;
  o.name = name;
  o.url = kProbe;
  o.expected_status = "*";
  return o;
}

// Follows one choice through Set, a refused name, a forced unknown name, and a store and reload by
// a second selector of the same name.
TEST(SelectorTest, ChoosesByHandAndRestoresFromTheCacheFile) {
  Members m({"A", "B"});
  auto g = std::move(*NewSelector(Opt("sel"), m.providers()));
  // The stored name starts as "COMPATIBLE", which matches neither member, so the first one is
  // given.
  EXPECT_EQ(g->Now(), "A") << "the first member until set";
  EXPECT_TRUE(RunTask(g->Set("B")).IsNil());
  EXPECT_EQ(g->Now(), "B");
  EXPECT_EQ(RunTask(g->Set("X")).Text(), "proxy not exist");
  EXPECT_EQ(g->Now(), "B");
  // ForceSet stores the name without looking it up, unlike Set, so an unknown name gets this far
  // and has to be handled on reading.
  g->ForceSet("X");
  EXPECT_EQ(g->Now(), "A") << "a name that is no member falls back to the first";

  // The choice survives a restart through cache.db.
  const auto dir = std::filesystem::temp_directory_path() / ("grp-cache-" + std::to_string(::getpid()));
  // The process id in the directory name keeps test runs in parallel processes from sharing a
  // cache file.
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "cache.db").string();
  {
    // The cache is closed at the end of this block so that the second Open below reads the choice
    // back from the file.
    auto cache = component::profile::cachefile::CacheFile::Open(path);
    ASSERT_TRUE(RunTask(g->Set("B")).IsNil());
    cache->SetSelected(g->Name(), g->Now());
    cache->Close();
  }
  auto rebuilt = std::move(*NewSelector(Opt("sel"), m.providers()));
  {
    auto cache = component::profile::cachefile::CacheFile::Open(path);
    auto stored = cache->SelectedMap();
    ASSERT_TRUE(stored.has_value());
    // The key "sel" is the group's name, under which SetSelected stored the choice; the rebuilt
    // group must carry the same name to find it.
    rebuilt->ForceSet(stored->at("sel"));
    cache->Close();
  }
  EXPECT_EQ(rebuilt->Now(), "B");
  std::filesystem::remove_all(dir);

  auto j = nlohmann::json::parse(*rebuilt->MarshalJSON());
  EXPECT_EQ(j["type"], "Selector");
  EXPECT_EQ(j["now"], "B");
  EXPECT_EQ(j["testUrl"], kProbe);
}

TEST(SelectorTest, DialsTheChosenMemberAndStampsTheChain) {
  Members m({"A", "B"});
  auto g = std::move(*NewSelector(Opt("sel"), m.providers()));
  ASSERT_TRUE(RunTask(g->Set("B")).IsNil());
  auto md = std::make_shared<constant::Metadata>();
  md->host = "example.org";
  md->dst_port = 80;
  auto c = RunTask(g->DialContext(Context::Background(), md));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // The chain lists the member first and the group after it, so the group adds its own name once
  // the member has connected.
  EXPECT_EQ((*c)->Chains(), (constant::Chain{"B", "sel"}));
  (*c)->Close();
}

TEST(FallbackTest, FirstAliveMemberAndTheFixedChoice) {
  struct Case {
    std::string name;
    std::vector<int> delays;  // A, B, C; -1 down
    std::string fixed;
    std::vector<std::string> want_now;  // successive Now calls
  };
  // In the dead fixed choice case, B is fixed but down. The first Now is expected to pass over B
  // and give C, the next member after it; with the fixed name gone, the second Now starts from the
  // front and gives A.
  const std::vector<Case> cases = {
      {"first alive", {-1, 5, 5}, "", {"B"}},
      {"fixed choice wins while alive", {5, 5, 5}, "C", {"C", "C"}},
      {"dead fixed choice is dropped for good", {5, -1, 5}, "B", {"C", "A"}},
      {"all dead: the first", {-1, -1, -1}, "", {"A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New members and a new group for each case keep recorded results and a fixed name from
    // leaking into the next one.
    Members m({"A", "B", "C"});
    m.Measure(c.delays);
    auto g = std::move(*NewFallback(Opt("fb"), m.providers()));
    // ForceSet rather than Set, since Set would first test a dead member instead of just storing
    // its name.
    if (!c.fixed.empty()) g->ForceSet(c.fixed);
    // The calls must run in order, because a call to Now can itself drop the fixed name and so
    // change the next answer.
    for (const auto& want : c.want_now) EXPECT_EQ(g->Now(), want);
  }
}

TEST(FallbackTest, MovesOnWhenTheMemberDiesAndSetTestsADeadMember) {
  Members m({"A", "B"});
  m.Measure({5, 5});
  auto g = std::move(*NewFallback(Opt("fb"), m.providers()));
  EXPECT_EQ(g->Now(), "A");
  m.Measure({-1, 5});
  EXPECT_EQ(g->Now(), "B");
  auto md = std::make_shared<constant::Metadata>();
  md->host = "example.org";
  md->dst_port = 80;
  auto c = RunTask(g->DialContext(Context::Background(), md));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ((*c)->Chains(), (constant::Chain{"B", "fb"}));
  (*c)->Close();
  // Set on a dead member tests it first; it is back up, so it is kept.
  m.servers[0]->state().down = false;
  // No Measure runs after the endpoint comes back, so A is still recorded as dead here and Set's
  // own test has to find it alive.
  EXPECT_TRUE(RunTask(g->Set("A")).IsNil());
  EXPECT_EQ(g->Now(), "A");
  EXPECT_EQ(RunTask(g->Set("nope")).Text(), "proxy not exist");
}

TEST(URLTestGroupTest, LowestDelayWithTolerance) {
  Members m({"A", "B", "C"});
  // The tolerance is 150 ms, and the delays below are chosen to fall clearly on one side of it.
  auto g = std::move(*NewURLTest(Opt("ut"), m.providers(), 150));
  m.Measure({300, 150, -1});
  // Needed after each Measure: the shared choice could otherwise be reused for up to 10 s and hide
  // the new delays.
  RunTask(g->GroupHealthCheck());
  EXPECT_EQ(g->Now(), "B");
  // A becomes a little faster: not by more than the tolerance.
  m.Measure({60, 150, -1});
  // A at 60 ms beats B at 150 ms by 90 ms, which is within the tolerance, so B stays.
  RunTask(g->GroupHealthCheck());
  EXPECT_EQ(g->Now(), "B");
  // B slows down beyond A + tolerance: switch.
  m.Measure({60, 400, -1});
  // B at 400 ms is above 60 + 150 = 210 ms, so the group moves to A.
  RunTask(g->GroupHealthCheck());
  EXPECT_EQ(g->Now(), "A");
  // The current member dies: switch whatever the tolerance.
  m.Measure({-1, 200, -1});
  RunTask(g->GroupHealthCheck());
  EXPECT_EQ(g->Now(), "B");
  // A fixed choice that is alive wins; a dead one is ignored but kept.
  EXPECT_TRUE(RunTask(g->Set("C")).IsNil());
  // C is still down, so Set succeeds but B goes on carrying the traffic.
  EXPECT_EQ(g->Now(), "B");
  // C comes back slower than B, 300 ms against 200 ms, which shows that the fixed choice wins over
  // delay.
  m.Measure({-1, 200, 300});
  RunTask(g->GroupHealthCheck());
  EXPECT_EQ(g->Now(), "C");
  EXPECT_EQ(RunTask(g->Set("X")).Text(), "proxy not exist");
  auto j = nlohmann::json::parse(*g->MarshalJSON());
  EXPECT_EQ(j["fixed"], "C");
  EXPECT_EQ(j["now"], "C");
}

TEST(URLTestGroupTest, ChoiceIsSharedForTenSeconds) {
  Members m({"A", "B"});
  m.Measure({150, 20});
  auto g = std::move(*NewURLTest(Opt("ut"), m.providers(), 0));
  EXPECT_EQ(g->Now(), "B");
  m.Measure({20, 150});
  // Measure normally takes little more than a second, so this call still falls within the 10 s for
  // which the choice of B is shared.
  EXPECT_EQ(g->Now(), "B") << "recorded delays change; the shared choice does not yet";
  // An empty name fixes no member, but it makes the group choose afresh, now by the new delays of
  // 20 and 150 ms.
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "A");
}

// An empty ip leaves the destination address unset, which GetKey treats as having none. The
// address texts must parse, as the results are used unchecked.
constant::MetadataPtr Dest(std::string host, std::string ip = "", std::string src = "10.0.0.9") {
  auto md = std::make_shared<constant::Metadata>();
  md->host = std::move(host);
  if (!ip.empty()) md->dst_ip = *netip::Addr::Parse(ip);
  md->src_ip = *netip::Addr::Parse(src);
  md->dst_port = 443;
  md->src_port = 5000;
  return md;
}

TEST(LoadBalanceTest, RoundRobinSkipsDeadMembers) {
  struct Case {
    std::vector<int> delays;
    std::vector<std::string> want;
  };
  // With B down, the rotation gives A and stands at B; B is skipped for C, and the next turn wraps
  // round to A.
  const std::vector<Case> cases = {
      {{5, 5, 5}, {"A", "B", "C", "A"}},
      {{5, -1, 5}, {"A", "C", "A", "C"}},
  };
  for (const auto& c : cases) {
    Members m({"A", "B", "C"});
    m.Measure(c.delays);
    auto g = std::move(*NewLoadBalance(Opt("lb"), m.providers(), "round-robin"));
    std::vector<std::string> got;
    // Looking without touch does not move the rotation.
    EXPECT_EQ(g->Unwrap(Dest("a.example"), false)->Name(), "A");
    // The sequence has to start at A again; had the look above moved the rotation, it would start
    // at B.
    for (size_t i = 0; i < c.want.size(); ++i) got.push_back(g->Unwrap(Dest("a.example"), true)->Name());
    EXPECT_EQ(got, c.want);
  }
}

TEST(LoadBalanceTest, ConsistentHashingKeys) {
  struct Case {
    constant::MetadataPtr md;
    std::string want;
  };
  // "co.uk" is itself a public suffix and has no registrable domain, so its key falls back to the
  // destination address.
  const std::vector<Case> cases = {
      {Dest("www.example.co.uk"), "example.co.uk"},
      {Dest("a.b.example.com"), "example.com"},
      {Dest("192.0.2.1"), "192.0.2.1"},
      {Dest("", "198.51.100.7"), "198.51.100.7"},
      {Dest("co.uk", "198.51.100.8"), "198.51.100.8"},
      {Dest(""), ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetKey(c.md), c.want);
  // Source and destination are joined without a separator.
  EXPECT_EQ(GetKeyWithSrcAndDst(Dest("x.example.com")), "10.0.0.9example.com");
  // The jump hash spreads keys over every bucket and keeps most keys in
  // place when a bucket is added.
  std::set<int> seen;
  int moved = 0;
  for (std::uint64_t k = 0; k < 1000; ++k) {
    seen.insert(JumpHash(k * 0x9E3779B97F4A7C15ULL, 10));
    // Going from 10 to 11 buckets should move about one key in eleven, some 91 of 1000; the limit
    // of 200 leaves room for chance.
    moved += JumpHash(k * 0x9E3779B97F4A7C15ULL, 10) != JumpHash(k * 0x9E3779B97F4A7C15ULL, 11);
  }
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_LT(moved, 200);
  // With no buckets the loop in JumpHash does not run and the result is 0.
  EXPECT_EQ(JumpHash(42, 0), 0);

  Members m({"A", "B", "C", "D"});
  m.Measure({5, 5, 5, 5});
  auto g = std::move(*NewLoadBalance(Opt("lb"), m.providers(), "consistent-hashing"));
  const std::string one = g->Unwrap(Dest("a.example.com"), true)->Name();
  // These hosts share the registrable domain example.com, hence one key and one member.
  for (const char* host : {"b.example.com", "c.d.example.com", "example.com"}) {
    EXPECT_EQ(g->Unwrap(Dest(host), true)->Name(), one) << host;
  }
  // The member it maps to dies: another alive member takes over.
  std::vector<int> delays(4, 5);
  // Turns the one-letter name into its index, for example "C" into 2, to take down just that
  // member.
  delays[static_cast<size_t>(one[0] - 'A')] = -1;
  m.Measure(delays);
  const std::string next = g->Unwrap(Dest("a.example.com"), true)->Name();
  EXPECT_NE(next, one);
}

TEST(LoadBalanceTest, StickySessionsAndStrategyErrors) {
  Members m({"A", "B", "C"});
  m.Measure({5, 5, 5});
  auto g = std::move(*NewLoadBalance(Opt("lb"), m.providers(), "sticky-sessions"));
  const std::string first = g->Unwrap(Dest("s.example.com"), true)->Name();
  // The first call stored its index for this source and destination, so the repeats read it back
  // instead of drawing again.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g->Unwrap(Dest("s.example.com"), true)->Name(), first);
  std::vector<int> delays(3, 5);
  delays[static_cast<size_t>(first[0] - 'A')] = -1;
  m.Measure(delays);
  const std::string moved = g->Unwrap(Dest("s.example.com"), true)->Name();
  EXPECT_NE(moved, first);
  // The replacement was stored over the dead member's index, so it now sticks in the same way.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(g->Unwrap(Dest("s.example.com"), true)->Name(), moved);

  auto bad = NewLoadBalance(Opt("lb"), m.providers(), "random");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "unsupported strategy: random");
  auto o = Opt("lb");
  o.disable_udp = false;
  EXPECT_TRUE((*NewLoadBalance(o, m.providers(), "round-robin"))->SupportUDP());
  // The same option record is used twice, so the flag alone accounts for the two different
  // answers.
  o.disable_udp = true;
  EXPECT_FALSE((*NewLoadBalance(o, m.providers(), "round-robin"))->SupportUDP());
}

}  // namespace
}  // namespace harlix::adapter::outboundgroup
