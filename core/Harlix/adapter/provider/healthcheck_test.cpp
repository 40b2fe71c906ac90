/*
 * Tests delay checking mainly by counting what reaches local DelayServer endpoints: the requests
 * and the highest number in flight. DirectProxies and Numbered build the proxy lists, and RunTask
 * drives a check to its end. Where the one-second window or the ticks matter, a SimulatedClock is
 * created first and moved with Advance. The registration cases send nothing and look only at the
 * stored filters and interval.
 */
#include "Harlix/adapter/provider/healthcheck.h"

#include <gtest/gtest.h>

#include "Harlix/adapter/outbound/builtin.h"
#include "Harlix/adapter/provider/provider.h"
#include "Harlix/adapter/provider/provider_testing.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/common/socket/socket_testing.h"
#include "Harlix/testing/testing.h"

namespace harlix::adapter::provider {
namespace {

using namespace std::chrono_literals;
using harlix::testing::RunTask;
using providertest::DelayServer;

// Gives Check a bool result, so that a test can start it, go on, and later receive its completion
// with Recv.
Task<bool> Checked(HealthCheckPtr hc) {
  co_await hc->Check();
  co_return true;
}

// Direct adapters connect straight to the host of the URL, so testing one proxy shows up as one
// request at the server.
std::vector<constant::ProxyPtr> DirectProxies(const std::vector<std::string>& names) {
  std::vector<constant::ProxyPtr> out;
  for (const auto& n : names) out.push_back(adapter::NewProxy(outbound::NewDirectWithOption(n, {})));
  return out;
}

std::vector<std::string> Numbered(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Two URLs and 100 proxies make 200 tests, and the 30 ms delay makes them overlap. Each server
// records its own peak, and the two peaks may fall at different moments, so their sum is held only
// to 20. The next test measures the shared limit at a single endpoint.
TEST(HealthCheckTest, HundredProxiesNeverMoreThanTenAtOnce) {
  DelayServer own, group;
  own.state().delay_ms = 30;
  group.state().delay_ms = 30;
  auto hc = NewHealthCheck(DirectProxies(Numbered("p", 100)), own.Url(), 3000, 0, false, {});
  hc->RegisterHealthCheckTask(group.Url(), {}, "", 0);
  RunTask(hc->Check());
  EXPECT_EQ(own.state().requests.load(), 100);
  EXPECT_EQ(group.state().requests.load(), 100);
  // Both URLs share the one limit.
  EXPECT_LE(own.state().max_in_flight.load() + group.state().max_in_flight.load(), 2 * kHealthCheckConcurrency);
  EXPECT_LE(own.state().max_in_flight.load(), kHealthCheckConcurrency);
  EXPECT_GE(own.state().max_in_flight.load(), 2) << "the tests run in parallel";
  hc->Close();
}

TEST(HealthCheckTest, LimitCoversAllUrlsOfOneCheck) {
  // Every test waits at the same endpoint, so the endpoint sees every test
  // that runs, whatever its URL.
  DelayServer endpoint;
  endpoint.state().delay_ms = 40;
  std::vector<constant::ProxyPtr> proxies;
  for (int i = 0; i < 25; ++i) proxies.push_back(providertest::FixedProxy("f" + std::to_string(i), endpoint.Addr()));
  auto hc = NewHealthCheck(proxies, "http://own.test/a", 3000, 0, false, {});
  hc->RegisterHealthCheckTask("http://group.test/b", {}, "", 0);
  RunTask(hc->Check());
  // 25 proxies times two URLs.
  EXPECT_EQ(endpoint.state().requests.load(), 50);
  EXPECT_LE(endpoint.state().max_in_flight.load(), kHealthCheckConcurrency);
  hc->Close();
}

TEST(HealthCheckTest, ChecksAreSingleFlightAndOneSecondApart) {
  SimulatedClock clock;
  DelayServer own;
  // The slow answer keeps the first check running while the second starts. Three requests for
  // three proxies then show that the second sent none of its own.
  own.state().delay_ms = 200;
  auto hc = NewHealthCheck(DirectProxies(Numbered("p", 3)), own.Url(), 3000, 0, false, {});
  // A check that starts while one runs joins it.
  auto a = harlix::testing::Start(Checked(hc));
  auto b = harlix::testing::Start(Checked(hc));
  EXPECT_TRUE(BlockOn(a->Recv(Clock::now() + 5s)).has_value());
  EXPECT_TRUE(BlockOn(b->Recv(Clock::now() + 5s)).has_value());
  EXPECT_EQ(own.state().requests.load(), 3);
  // Within 1 s of its end, the finished check stands for a new one.
  RunTask(hc->Check());
  EXPECT_EQ(own.state().requests.load(), 3);
  // 900 ms after the end is still inside the window. Another 200 ms make 1100 ms, so the next
  // check runs and three more requests bring the total to 6.
  clock.Advance(900ms);
  RunTask(hc->Check());
  EXPECT_EQ(own.state().requests.load(), 3);
  clock.Advance(200ms);
  RunTask(hc->Check());
  EXPECT_EQ(own.state().requests.load(), 6);
  hc->Close();
}

TEST(HealthCheckTest, EmptyProviderChecksNothing) {
  // The URL is set, so only the empty proxy list can make the check return this quickly.
  auto hc = NewHealthCheck({}, "http://127.0.0.1:1/", 3000, 60, false, {});
  const auto start = Clock::now();
  RunTask(hc->Check());
  EXPECT_LT(Clock::now() - start, 100ms);
  hc->Close();
}

// The steps of a case are registered in order on one check, and the wanted values describe the
// state after the last step.
TEST(HealthCheckTest, Registrations) {
  struct Step {
    std::string url;
    std::string filter;
    std::uint32_t interval;
  };
  struct Case {
    std::string name;
    std::string own_url;
    std::uint32_t own_interval;
    std::vector<Step> steps;
    std::map<std::string, std::set<std::string>> want_filters;
    std::uint32_t want_interval;
  };
  // The interval goes to whoever sets it first: 300 then 60 stays 300, and an own interval of 120
  // beats a later 300. With an empty own URL the 120 is discarded, so the group's 300 is taken.
  const std::vector<Case> cases = {
      {"filters joined by backticks are trimmed",
       "http://own/",
       0,
       {{"http://g/", " A ` ` B ", 300}},
       {{"http://g/", {"A", "B"}}},
       300},
      {"second registration adds patterns",
       "http://own/",
       0,
       {{"http://g/", "A", 300}, {"http://g/", "B`C", 60}},
       {{"http://g/", {"A", "B", "C"}}},
       300},
      {"empty filter adds nothing",
       "http://own/",
       0,
       {{"http://g/", "A", 30}, {"http://g/", "", 0}},
       {{"http://g/", {"A"}}},
       30},
      {"own URL and empty URL are ignored", "http://own/", 0, {{" http://own/ ", "A", 300}, {"  ", "A", 300}}, {}, 0},
      {"own interval is kept", "http://own/", 120, {{"http://g/", "", 300}}, {{"http://g/", {}}}, 120},
      {"empty own URL has no interval until a group registers",
       "",
       120,
       {{"http://g/", "", 300}},
       {{"http://g/", {}}},
       300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hc = NewHealthCheck({}, c.own_url, 0, c.own_interval, false, {});
    for (const auto& s : c.steps) {
      // Cases with several steps expect status 204, the others pass an empty range. The status is
      // not compared below; it only has to be accepted.
      const auto expected = *common::utils::NewUnsignedRanges<std::uint16_t>(c.steps.size() > 1 ? "204" : "");
      hc->RegisterHealthCheckTask(s.url, expected, s.filter, s.interval);
    }
    std::map<std::string, std::set<std::string>> got;
    for (const auto& [url, opt] : hc->Extra()) got[url] = opt.filters;
    EXPECT_EQ(got, c.want_filters);
    EXPECT_EQ(hc->IntervalSeconds(), c.want_interval);
    hc->Close();
  }
}

TEST(HealthCheckTest, RegisteredFilterSelectsTheTestedProxies) {
  DelayServer own, group;
  auto hc = NewHealthCheck(DirectProxies({"HK-1", "JP-1", "US-1", "hk-2"}), own.Url(), 3000, 0, false, {});
  hc->RegisterHealthCheckTask(group.Url(), {}, "HK`JP", 0);
  // Registering the same URL again without a filter must not open it to all four proxies.
  hc->RegisterHealthCheckTask(group.Url(), {}, "", 0);
  RunTask(hc->Check());
  EXPECT_EQ(own.state().requests.load(), 4);
  EXPECT_EQ(group.state().requests.load(), 2) << "HK-1 and JP-1 only; patterns are case-sensitive";
  hc->Close();
}

// Timeline in simulated seconds, with an interval of 1: check at 0, skipped ticks at 1 and 2,
// touch at 2.5, check at 3, then Close. Two proxies make two requests per check, so the count
// reads 2, 2, 4 and 4.
TEST(HealthCheckTest, LazyTickerSkipsUntilTouched) {
  SimulatedClock clock;
  DelayServer own;
  auto proxies = DirectProxies({"a", "b"});
  auto prov = std::move(*NewCompatibleProvider("lazy", proxies, NewHealthCheck(proxies, own.Url(), 2000, 1, true, {})));
  auto requests = [&own] { return own.state().requests.load(); };
  RunTask(prov->Initial());
  // The first check runs at once even though nothing touched the provider;
  // the ticks after it are skipped. A check that wrongly starts reaches the
  // local server within the short real-time pauses below.
  ASSERT_TRUE(common::socket::Eventually([&] { return requests() == 2; }, 5000ms));
  clock.Advance(1s);
  clock.Advance(1s);
  std::this_thread::sleep_for(150ms);  // Fixed wait: no event shows a check that does not start
  EXPECT_EQ(requests(), 2);
  // Touched half a second before the next tick: that tick checks.
  clock.Advance(500ms);
  prov->Touch();
  clock.Advance(500ms);
  EXPECT_TRUE(common::socket::Eventually([&] { return requests() == 4; }, 5000ms)) << requests();
  prov->Close();
  // Closed: no more checks.
  prov->Touch();
  // The touch just before rules out the lazy skip, so if no request arrives, Close is the reason.
  clock.Advance(1s);
  clock.Advance(1s);
  std::this_thread::sleep_for(150ms);  // Fixed wait: no event shows a check that does not start
  EXPECT_EQ(requests(), 4);
}

}  // namespace
}  // namespace harlix::adapter::provider
