/*
 * Checks the delay store, the busy flag and the delay tester on a real container, reading the
 * published map straight from the global state. The first fixture moves time by hand, so its tests
 * can assert exact milliseconds. The second runs the store on its default timers with a fake core
 * in place of the probe, so its tests must wait in real time before they look at queued results.
 */
#include "app/providers/delay_tester.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <QCoreApplication>
#include <QTimer>
#include <functional>

#include "app/common/app_error.h"
#include "app/common/manual_timer_source.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/selectors.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;

// The member order matters: the container is built on the state and the store on the container and
// timers. Destruction runs in reverse, so the timers still exist when the store stops its own.
class DelayStoreTest : public ::testing::Test {
 protected:
  GlobalState state_;
  ProviderContainer container_{state_};
  ManualTimerSource timers_;
  DelayDataSource store_{container_, timers_};
};

TEST_F(DelayStoreTest, ResultsWithin16msBecomeOneChangeAndTheLaterWins) {
  int changes = 0;
  auto sub = container_.listen(delayDataSourceProvider(), [&](const DelayMap&, const DelayMap&) { ++changes; });
  store_.setDelay(Delay{"n1", "u", 10});
  timers_.advance(10ms);
  // The second result does not restart the timer, which runs from the first one: 10 ms have
  // passed, so the flush is due 6 ms from here.
  store_.setDelay(Delay{"n1", "u", 20});
  store_.setDelay(Delay{"n2", "u", -1});
  EXPECT_EQ(changes, 0);
  timers_.advance(6ms);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(state_.appState.delayMap.at("u").at("n1"), 20);
  EXPECT_EQ(state_.appState.delayMap.at("u").at("n2"), -1);
  // An equal result is no change.
  store_.setDelay(Delay{"n1", "u", 20});
  timers_.advance(16ms);
  EXPECT_EQ(changes, 1);
}

TEST_F(DelayStoreTest, SetDelaysAppliesPendingThenGivenAtOnceAndClearDropsPending) {
  store_.setDelay(Delay{"n1", "u", 5});
  store_.setDelay(Delay{"n2", "u", 7});
  // The merged list is n1=5, n2=7, n2=0. The given result comes last, so it wins over the pending
  // one for the same node.
  store_.setDelays({Delay{"n2", "u", 0}});
  EXPECT_EQ(store_.pendingCount(), 0u);
  EXPECT_EQ(state_.appState.delayMap.at("u").at("n1"), 5);
  EXPECT_EQ(state_.appState.delayMap.at("u").at("n2"), 0);
  store_.setDelay(Delay{"n3", "u", 9});
  store_.setValue({});
  // Far past the 16 ms flush: n3 would show up here if setValue had left the timer or the queue
  // alone.
  timers_.advance(100ms);
  EXPECT_TRUE(state_.appState.delayMap.empty());
}

TEST_F(DelayStoreTest, BusyFlagStaysOnForAtLeastOneSecond) {
  Loading loading(container_, timers_, [this] { return timers_.now(); });
  struct Step {
    std::chrono::milliseconds stopAfter;
    std::chrono::milliseconds clearedAfter;  // from the stop
  };
  // In the first step 300 ms have passed at the stop, so 700 remain. In the second 1500 ms are
  // already more than the minimum, so the flag clears inside stop.
  for (const Step step : {Step{300ms, 700ms}, Step{1500ms, 0ms}}) {
    loading.start();
    timers_.advance(step.stopAfter);
    loading.stop();
    if (step.clearedAfter > 0ms) {
      timers_.advance(step.clearedAfter - 1ms);
      EXPECT_TRUE(loading.value());
      timers_.advance(1ms);
    }
    EXPECT_FALSE(loading.value());
  }
  // A start during a pending stop cancels it.
  loading.start();
  timers_.advance(300ms);
  loading.stop();
  loading.start();
  // The cancelled timer would have been due 700 ms after the stop, well within this wait.
  timers_.advance(5000ms);
  EXPECT_TRUE(loading.value());
  loading.stop();
  EXPECT_FALSE(loading.value());
  // A stop without a start clears at once.
  Loading fresh(container_, timers_, [this] { return timers_.now(); });
  container_.set(loadingProvider(), true);
  fresh.stop();
  EXPECT_FALSE(loading.value());
}

// A core that answers each test after `latency`, counting tests in flight.
struct FakeCore {
  std::chrono::milliseconds latency{5};
  int inFlight = 0;
  int maxInFlight = 0;
  // Kept in the order of asking, which lets tests check both the start order and which pairs were
  // probed.
  std::vector<std::pair<std::string, std::string>> asked;  // (name, url)
  std::vector<int> inFlightAtStart;
  std::function<void()> onAsked;  // after each test is counted

  DelayTester::Probe probe() {
    // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so the
    // function object returned here must outlive the tests it starts. The tester holds it in its
    // probe_ member. The fake core must outlive them too, as the lambda works on it through this.
    return [this](std::string url, std::string name) -> QCoro::Task<Outcome<Delay>> {
      asked.emplace_back(name, url);
      inFlightAtStart.push_back(++inFlight);
      if (onAsked) onAsked();
      maxInFlight = std::max(maxInFlight, inFlight);
      co_await QCoro::sleepFor(latency);
      --inFlight;
      // Names starting with "bad" fail; any other name answers with its own length, so a test can
      // work out the expected delay from the name.
      if (name.starts_with("bad")) co_return std::unexpected(QStringLiteral("link lost"));
      co_return Delay{name, url, static_cast<std::int64_t>(name.size())};
    };
  }
};

class DelayTesterTest : public ::testing::Test {
 protected:
  // Builds a group "Sel" with members m1 and m2, where the current profile's stored choice is m1.
  // The group has no test URL of its own, so the app's URL applies until a test sets one.
  DelayTesterTest() {
    state_.config.appSetting.testUrl = "http://app.test";
    Group select;
    select.name = "Sel";
    select.type = GroupType::Selector;
    select.all = {Proxy{"m1", "ss", {}}, Proxy{"m2", "ss", {}}};
    Profile profile;
    profile.id = "p";
    profile.selectedMap = {{"Sel", "m1"}};
    state_.config.profiles = {profile};
    state_.config.currentProfileId = "p";
    state_.appState.groups = {select};
  }

  void flush() {
    // The 16 ms flushes run on the Qt loop.
    QCoreApplication::processEvents();
    QTimer::singleShot(0, [] {});
    // 40 ms is longer than one 16 ms flush, so results queued before this call are published when
    // it returns.
    QCoro::waitFor(QCoro::sleepFor(40ms));
  }

  GlobalState state_;
  ProviderContainer container_{state_};
  Debouncer debouncer_;
  DelayDataSource store_{container_};
  FakeCore core_;
  // Declared after the core, the store and the debouncer, because its initializer uses all three.
  DelayTester tester_{container_, store_, core_.probe(), debouncer_};
};

TEST_F(DelayTesterTest, HundredNodesRunWithAtMost24InFlightInListOrder) {
  container_.update(proxiesStyleSettingProvider(), [](ProxiesStyle s) {
    s.sortType = ProxiesSortType::delay;
    return s;
  });
  std::vector<Proxy> proxies;
  for (int i = 0; i < 100; ++i) proxies.push_back(Proxy{"node-" + std::to_string(i), "ss", {}});
  int changes = 0;
  auto sub = container_.listen(delayDataSourceProvider(), [&](const DelayMap&, const DelayMap& next) {
    if (++changes == 1) {
      // The whole list shows as running in one change.
      EXPECT_EQ(next.at("http://app.test").size(), 100u);
      EXPECT_EQ(next.at("http://app.test").at("node-99"), 0);
    }
  });
  QCoro::waitFor(tester_.delayTest(proxies, std::nullopt));
  flush();
  EXPECT_EQ(core_.maxInFlight, 24);
  ASSERT_EQ(core_.asked.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(core_.asked[i].first, "node-" + std::to_string(i));
  // Index 23 is the 24th start, the first to see 24 in flight. After that a start follows the end
  // of another test: 24 - 1 + 1 is 24 again.
  for (int i = 23; i < 76; ++i) EXPECT_EQ(core_.inFlightAtStart[i], 24) << i;
  // The fake core answers with the length of the name, and "node-42" has 7 characters.
  EXPECT_EQ(state_.appState.delayMap.at("http://app.test").at("node-42"), 7);
  // One bump for the whole run, not one for each answer.
  EXPECT_EQ(state_.appState.sortNum, 1);
}

TEST_F(DelayTesterTest, NamesResolveToDistinctNodesAndUrls) {
  // The group currently selects m1: the group and m1 collapse to one test.
  QCoro::waitFor(
      tester_.delayTest({Proxy{"Sel", "Selector", {}}, Proxy{"m1", "ss", {}}, Proxy{"m1", "ss", {}}}, std::nullopt));
  // The second proxy is dropped because its node and URL are already listed, the third because its
  // name was already seen.
  EXPECT_EQ(core_.asked, (std::vector<std::pair<std::string, std::string>>{{"m1", "http://app.test"}}));
  // With its own test URL the group's member is tested under both URLs.
  state_.appState.groups[0].testUrl = "http://group.test";
  core_.asked.clear();
  QCoro::waitFor(tester_.delayTest({Proxy{"Sel", "Selector", {}}, Proxy{"m1", "ss", {}}}, std::nullopt));
  EXPECT_EQ(core_.asked,
            (std::vector<std::pair<std::string, std::string>>{{"m1", "http://group.test"}, {"m1", "http://app.test"}}));
  // No sort bump unless the sort type is delay.
  EXPECT_EQ(state_.appState.sortNum, 0);
}

TEST_F(DelayTesterTest, EmptyListsStartNothing) {
  int changes = 0;
  auto sub = container_.listen(delayDataSourceProvider(), [&](const DelayMap&, const DelayMap&) { ++changes; });
  QCoro::waitFor(tester_.delayTest({}, std::nullopt));
  // An empty name resolves to an empty node name and is skipped, which leaves no entries, so not
  // even a running mark is written.
  QCoro::waitFor(tester_.delayTest({Proxy{"", "ss", {}}}, std::nullopt));
  flush();
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(core_.asked.empty());
}

TEST_F(DelayTesterTest, ClearDelayDuringATestDropsEverythingAfterIt) {
  container_.update(proxiesStyleSettingProvider(), [](ProxiesStyle s) {
    s.sortType = ProxiesSortType::delay;
    return s;
  });
  core_.latency = 30ms;
  std::vector<Proxy> proxies;
  for (int i = 0; i < 60; ++i) proxies.push_back(Proxy{"n" + std::to_string(i), "ss", {}});
  // Cleared while the first 24 tests are in flight, however slow the
  // machine: right after the 24th is asked.
  core_.onAsked = [this] {
    // The exact comparison clears once only, which is why the epoch is 1 at the end.
    if (core_.asked.size() == 24) tester_.clearDelay();
  };
  auto test = tester_.delayTest(proxies, std::nullopt);
  QCoro::waitFor(test);
  flush();
  // The other 36 of the 60 nodes are never asked, since each worker checks the epoch before it
  // takes another entry.
  EXPECT_EQ(core_.asked.size(), 24u);
  EXPECT_TRUE(state_.appState.delayMap.empty());
  EXPECT_EQ(state_.appState.sortNum, 0);
  EXPECT_EQ(tester_.delayEpoch(), 1);
}

TEST_F(DelayTesterTest, FailedExchangeYieldsMinusOneAndSingleTestsNeverResort) {
  container_.update(proxiesStyleSettingProvider(), [](ProxiesStyle s) {
    s.sortType = ProxiesSortType::delay;
    return s;
  });
  QCoro::waitFor(tester_.proxyDelayTest(Proxy{"bad-node", "ss", {}}, std::string("http://card.test")));
  flush();
  // The URL passed in is used because this name belongs to no group with a test URL of its own.
  EXPECT_EQ(state_.appState.delayMap.at("http://card.test").at("bad-node"), -1);
  EXPECT_EQ(state_.appState.sortNum, 0);
  // Pushed results carry no epoch and are always stored.
  tester_.clearDelay();
  tester_.setDelay(Delay{"x", "u", 3});
  tester_.setDelay(Delay{"y", "u", 4}, 0);  // an old epoch
  flush();
  EXPECT_EQ(state_.appState.delayMap.at("u").size(), 1u);
}

TEST_F(DelayTesterTest, DelaySelectorFollowsTheGroupsChoice) {
  auto delay = container_.node(getDelayProvider("Sel", std::nullopt));
  EXPECT_EQ(delay->value(), std::nullopt);
  // setDelays publishes at once, so the selector can be read without waiting for a flush. It finds
  // 88 under m1, the node "Sel" currently selects, and under the app's test URL.
  tester_.setDelays({Delay{"m1", "http://app.test", 88}}, tester_.delayEpoch());
  EXPECT_EQ(delay->value(), 88);
}

}  // namespace
}  // namespace norvane
