/*
 * Tests the shared group behaviour through real Selector and Fallback groups: which members
 * survive the filters and in what order, when the cached list is renewed, and how dial failures
 * lead to health checks. ListProvider stands for an outside source whose list can be swapped and
 * whose checks are counted, while FailingAdapter supplies dial errors with a chosen text. The
 * timing cases move a simulated clock by hand, so they must let the queued counting tasks run
 * before each step.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Harlix/adapter/outboundgroup/groups.h"
#include "Harlix/adapter/provider/provider.h"
#include "Harlix/adapter/provider/provider_testing.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/testing/testing.h"

namespace harlix::adapter::outboundgroup {
namespace {

using namespace std::chrono_literals;
using constant::AdapterType;
using harlix::testing::RunTask;

// A provider of another kind than the group's own list, whose list the test
// replaces and whose health checks it counts.
class ListProvider final : public provider::BaseProvider {
 public:
  // The file kind matters: a group's filter applies to this provider, unlike one made by Own. The
  // list is passed on twice, to the base and to its health check, so it is not moved.
  ListProvider(std::string name, std::vector<constant::ProxyPtr> proxies)
      : BaseProvider(std::move(name), constant::provider::VehicleType::kFile, proxies,
                     provider::NewHealthCheck(proxies, "", 0, 0, false, {})) {}
  void Replace(std::vector<constant::ProxyPtr> proxies) { SetProxies(std::move(proxies)); }
  // Counts the call on entry, so a check that was started shows even before the base has finished.
  Task<void> HealthCheck() override {
    checks.fetch_add(1);
    co_await BaseProvider::HealthCheck();
  }
  std::atomic<int> checks{0};
};

constant::ProxyPtr Named(const std::string& name, AdapterType type = AdapterType::kHttp) {
  return provider::providertest::FixedProxy(name, *netip::AddrPort::Parse("127.0.0.1:9"), type);
}

std::vector<constant::ProxyPtr> NamedList(const std::vector<std::string>& names) {
  std::vector<constant::ProxyPtr> out;
  for (const auto& n : names) out.push_back(Named(n));
  return out;
}

std::vector<std::string> Names(const std::vector<constant::ProxyPtr>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p->Name());
  return out;
}

// Makes the compatible kind of provider, whose members the group's filter lets through untouched.
// The result is dereferenced without a test, so the arguments must be ones it accepts.
std::shared_ptr<provider::CompatibleProvider> Own(const std::string& name, std::vector<constant::ProxyPtr> ps) {
  return std::move(*provider::NewCompatibleProvider(name, ps, provider::NewHealthCheck(ps, "", 0, 0, false, {})));
}

GroupCommonOption Opt(const std::string& name) {
  GroupCommonOption o;
  o.name = name;
  return o;
}

TEST(GroupBaseTest, MemberListFilters) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> providers;  // a leading "*" marks the group's own list
    std::string filter, exclude_filter, exclude_type;
    std::vector<std::string> want;
  };
  // Order is part of each expectation. In the fourth case US1 gets past the filter because it is
  // in the own list and is then removed by the exclusion, while US2 already fails the filter; HK0
  // and HK1 remain.
  const std::vector<Case> cases = {
      {"two providers, two patterns: regrouped by pattern",
       {{"HK1", "JP1", "HK2"}, {"JP2", "HK3"}},
       "HK`JP",
       "",
       "",
       {"HK1", "HK2", "HK3", "JP1", "JP2"}},
      {"one provider keeps its own grouping", {{"HK1", "JP1", "HK2"}}, "HK`JP", "", "", {"HK1", "HK2", "JP1"}},
      {"a name matching two patterns appears once", {{"HK-JP", "JP1"}}, "HK`JP", "", "", {"HK-JP", "JP1"}},
      {"own list is not filtered but excluded", {{"*", "US1", "HK0"}, {"HK1", "US2"}}, "HK", "US", "", {"HK0", "HK1"}},
      {"patterns are case-sensitive", {{"hk1", "HK2"}}, "HK", "", "", {"HK2"}},
      {"exclude-type ignores case", {{"*", "v", "s", "g"}}, "", "", "vmess|SHADOWSOCKS", {"g"}},
      {"filter removing everything leaves COMPATIBLE", {{"US1"}}, "HK", "", "", {"COMPATIBLE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Providers providers;
    int n = 0;
    for (const auto& list : c.providers) {
      const std::string pname = "p" + std::to_string(n++);
      // The marker is not a member, so the loop starts at index 1.
      if (!list.empty() && list.front() == "*") {
        std::vector<constant::ProxyPtr> ps;
        for (size_t i = 1; i < list.size(); ++i) {
          // In an own list the names "v", "s" and "g" also choose the member's type, which gives
          // the exclude-type case something to remove. Other names become HTTP.
          const AdapterType t = list[i] == "v"   ? AdapterType::kVmess
                                : list[i] == "s" ? AdapterType::kShadowsocks
                                : list[i] == "g" ? AdapterType::kSelector
                                                 : AdapterType::kHttp;
          ps.push_back(Named(list[i], t));
        }
        providers.push_back(Own(pname, ps));
      } else {
        providers.push_back(std::make_shared<ListProvider>(pname, NamedList(list)));
      }
    }
    auto o = Opt("g");
    o.filter = c.filter;
    o.exclude_filter = c.exclude_filter;
    o.exclude_type = c.exclude_type;
    auto g = NewSelector(o, providers);
    ASSERT_TRUE(g.has_value()) << g.error().Text();
    std::vector<std::string> want = c.want;
    EXPECT_EQ(Names((*g)->GetProxies(false)), want);
    // The JSON makes its own call for the members, so this also shows that a repeated call gives
    // the same names in the same order.
    auto j = nlohmann::json::parse(*(*g)->MarshalJSON());
    EXPECT_EQ(j["all"].get<std::vector<std::string>>(), want);
  }
}

TEST(GroupBaseTest, MemberCacheFollowsProviderVersions) {
  auto p = std::make_shared<ListProvider>("p", NamedList({"a", "b"}));
  auto g = std::move(*NewSelector(Opt("g"), {p}));
  auto first = g->GetProxies(false);
  auto second = g->GetProxies(false);
  EXPECT_EQ(first.front(), second.front()) << "unchanged versions hand out the cached list";
  // Replacing the list must also change the provider's version, as that is what the group compares
  // before it uses its cache.
  p->Replace(NamedList({"c"}));
  EXPECT_EQ(Names(g->GetProxies(false)), (std::vector<std::string>{"c"}));
}

TEST(GroupBaseTest, BadPatternIsRefusedWithTheGroupName) {
  auto o = Opt("broken");
  // The first part compiles and the second has an open bracket, so one bad part is enough to
  // refuse the group.
  o.filter = "ok`(unclosed";
  auto g = NewSelector(o, {std::make_shared<ListProvider>("p", NamedList({"a"}))});
  ASSERT_FALSE(g.has_value());
  EXPECT_NE(g.error().Text().find("broken"), std::string::npos) << g.error().Text();
}

// An outbound whose every dial fails with a given text.
class FailingAdapter final : public outbound::Base {
 public:
  FailingAdapter(std::string name, std::string text, AdapterType type)
      : Base([&] {
          outbound::BaseOption o;
          o.name = std::move(name);
          o.type = type;
          return o;
        }()),
        text_(std::move(text)) {}
  // Fails without waiting. The text matters, since the group looks for "connection refused" in it.
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr, const constant::MetadataPtr&) override {
    co_return Fail(Error::New(text_));
  }

 private:
  std::string text_;
};

// With 60 ms steps the failures fall at 0, 60, 120, 180 and 240 ms, so the fifth reaches the limit
// inside the window. With 140 ms steps the fourth comes at 420 ms, past the 400 ms window, and
// clears the count; the fifth then counts as a first failure. The DIRECT case goes over the limit
// of five on purpose, to show that its type alone keeps it out.
TEST(GroupBaseTest, DialFailuresStartAHealthCheck) {
  struct Case {
    std::string name;
    std::string error;
    AdapterType type;
    int failures;
    Duration spacing;
    int want_checks;
  };
  // A 400 ms failure window and the default limit of 5.
  const std::vector<Case> cases = {
      {"five within the window", "i/o timeout", AdapterType::kHttp, 5, 60ms, 1},
      {"window expires before the limit", "i/o timeout", AdapterType::kHttp, 5, 140ms, 0},
      {"refused connection checks at once", "dial tcp: connection refused", AdapterType::kHttp, 1, 0ms, 1},
      {"a DIRECT member is never counted", "i/o timeout", AdapterType::kDirect, 6, 10ms, 0},
  };
  Context::WithTimeout(Context::Background(), 1s);  // starts the runtime first
  SimulatedClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // As the only member it is chosen whether alive or dead, so each dial of the group reaches it.
    auto member = adapter::NewProxy(std::make_shared<FailingAdapter>("m", c.error, c.type));
    auto p = std::make_shared<ListProvider>("p", std::vector<constant::ProxyPtr>{member});
    auto o = Opt("fb");
    o.test_timeout = 400;
    auto g = std::move(*NewFallback(o, {p}));
    auto md = std::make_shared<constant::Metadata>();
    md->host = "example.org";
    md->dst_port = 80;
    // Each failure is counted by a task the group starts on the dialling
    // worker; the window runs on the simulated clock.
    RunTask(
        [](std::shared_ptr<Fallback> g, constant::MetadataPtr md, const Case& c, SimulatedClock& clock) -> Task<void> {
          for (int i = 0; i < c.failures; ++i) {
            EXPECT_FALSE((co_await g->DialContext(Context::Background(), md)).has_value());
            // The failure has to be counted before the clock moves, or it would be stamped with
            // the time of a later step and the window arithmetic would change.
            co_await harlix::testing::LetQueuedTasksRun();
            clock.Advance(c.spacing);
          }
        }(g, md, c, clock));
    EXPECT_EQ(p->checks.load(), c.want_checks);
  }
}

TEST(GroupBaseTest, FailureCountingIsSafeUnderConcurrentDials) {
  auto member = adapter::NewProxy(std::make_shared<FailingAdapter>("m", "i/o timeout", AdapterType::kHttp));
  auto p = std::make_shared<ListProvider>("p", std::vector<constant::ProxyPtr>{member});
  auto o = Opt("fb");
  // Far above the 400 failures made here, so no health check starts and resets the count under
  // test.
  o.max_failed_times = 1000000;
  auto g = std::move(*NewFallback(o, {p}));
  auto md = std::make_shared<constant::Metadata>();
  md->host = "example.org";
  md->dst_port = 80;
  std::vector<std::shared_ptr<Chan<bool>>> runs;
  auto dial = [](std::shared_ptr<Fallback> g, constant::MetadataPtr md) -> Task<bool> {
    for (int i = 0; i < 50; ++i) co_await g->DialContext(Context::Background(), md);
    co_return true;
  };
  // Eight tasks with 50 dials each give the 400 failures expected below. An increment lost between
  // workers would leave the total short.
  for (int i = 0; i < 8; ++i) runs.push_back(harlix::testing::Start(dial(g, md)));
  for (auto& r : runs) ASSERT_TRUE(BlockOn(r->Recv(Clock::now() + 10s)).has_value());
  // The dials return before their counting tasks have necessarily run, so the total is polled for
  // up to 3 seconds instead of being read once.
  EXPECT_TRUE(provider::providertest::WaitFor([&] { return g->FailedTimes() == 400; }, 3s))
      << "every failure counted once: " << g->FailedTimes();
}

}  // namespace
}  // namespace harlix::adapter::outboundgroup
