/*
 * Checks the container's contract on a private GlobalState: when a set counts as a change, that
 * the mirror is written before listeners run, and how a set behaves with and without a live node.
 * Further tests cover the bounded lists, the keyed families, the counters and the delayed save,
 * which runs on a hand-driven clock.
 */
#include <gtest/gtest.h>

#include "app/common/manual_timer_source.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/selectors.h"
#include "app/providers/settings_saver.h"

namespace norvane {
namespace {

class ContainerTest : public ::testing::Test {
 protected:
  // Must come before the container, which keeps a reference to it.
  GlobalState state_;
  ProviderContainer container_{state_};
};

// Counts the calls of one listener and keeps its last value.
template <class T>
struct Recorder {
  int calls = 0;
  std::optional<T> last;
  auto listener() {
    // Captures this, so the Recorder has to outlive the subscription and stay where it is; the
    // tests declare it before the subscription, which is then destroyed first.
    return [this](const T&, const T& next) {
      ++calls;
      last = next;
    };
  }
};

TEST_F(ContainerTest, EqualValuesChangeNothingAndNewValuesAreMirroredBeforeListeners) {
  Recorder<PageLabel> page;
  auto sub = container_.listen(currentPageLabelProvider(), [&](const PageLabel&, const PageLabel& next) {
    // The mirror has happened before any listener runs.
    EXPECT_EQ(state_.appState.pageLabel, next);
    ++page.calls;
  });
  // Already the starting page, so the by-value test stops the set before the mirror and the
  // listeners.
  container_.set(currentPageLabelProvider(), PageLabel::dashboard);
  EXPECT_EQ(page.calls, 0);
  container_.set(currentPageLabelProvider(), PageLabel::proxies);
  EXPECT_EQ(page.calls, 1);
  EXPECT_EQ(state_.appState.pageLabel, PageLabel::proxies);

  Recorder<AppSettingProps> setting;
  auto settingSub = container_.listen(appSettingProvider(), setting.listener());
  container_.set(appSettingProvider(), AppSettingProps{});  // equal field by field
  EXPECT_EQ(setting.calls, 0);
  container_.update(appSettingProvider(), [](AppSettingProps p) {
    p.openLogs = true;
    return p;
  });
  EXPECT_EQ(setting.calls, 1);
  EXPECT_TRUE(state_.config.appSetting.openLogs);
}

TEST_F(ContainerTest, ListSlicesChangeOnEveryNewListAndNaNAlwaysDiffers) {
  Recorder<std::vector<Group>> groups;
  auto sub = container_.listen(groupsProvider(), groups.listener());
  container_.set(groupsProvider(), {});
  // A second empty list still counts as a change, since lists are tested by identity.
  container_.set(groupsProvider(), {});
  EXPECT_EQ(groups.calls, 2);

  Recorder<double> side;
  auto sideSub = container_.listen(sideWidthProvider(), side.listener());
  // NaN differs from itself, so the by-value test lets both sets through.
  container_.set(sideWidthProvider(), std::nan(""));
  container_.set(sideWidthProvider(), std::nan(""));
  EXPECT_EQ(side.calls, 2);
}

TEST_F(ContainerTest, DisposedNotifierStillMirrorsAndTheNextStartsFromGlobalState) {
  {
    Recorder<std::optional<std::string>> ip;
    auto sub = container_.listen(localIpProvider(), ip.listener());
    EXPECT_TRUE(container_.isAlive("localIpProvider"));
  }
  // The subscription was the only owner of the node; the container itself holds just a weak
  // pointer.
  EXPECT_FALSE(container_.isAlive("localIpProvider"));
  // No node is alive here, so the value goes straight into GlobalState, and the node made next
  // reads it from there.
  container_.set(localIpProvider(), std::optional<std::string>("192.0.2.1"));
  EXPECT_EQ(state_.appState.localIp, "192.0.2.1");
  auto node = container_.node(localIpProvider());
  EXPECT_EQ(node->value(), "192.0.2.1");
}

TEST_F(ContainerTest, BoundedListsDropTheOldestAndKeepTheirCapacity) {
  // One more than the 1000 that fit: ids 0 to 1000 go in and 0 falls out at the front.
  for (int i = 0; i < 1001; ++i) addRequest(container_, TrackerInfo{.id = std::to_string(i)});
  ASSERT_EQ(state_.appState.requests.size(), 1000u);
  EXPECT_EQ(state_.appState.requests.front().id, "1");
  EXPECT_EQ(state_.appState.requests.back().id, "1000");

  resetRequestsAndLogs(container_);
  // 600 lines into the default capacity of 500 leave 100 to 599.
  for (int i = 0; i < 600; ++i) addLog(container_, Log::app(std::to_string(i)));
  ASSERT_EQ(state_.appState.logs.size(), 500u);
  EXPECT_EQ(state_.appState.logs.back().payload, "599");

  for (int i = 0; i < 40; ++i) addTraffic(container_, Traffic{double(i), 0});
  EXPECT_EQ(state_.appState.traffics.size(), 30u);
  clearTraffics(container_);
  EXPECT_TRUE(state_.appState.traffics.empty());
  // Filling again after the clear shows that the bound of 30 survived it.
  for (int i = 0; i < 40; ++i) addTraffic(container_, Traffic{double(i), 0});
  EXPECT_EQ(state_.appState.traffics.size(), 30u);
}

TEST_F(ContainerTest, LogLinesReachTheSinkAndTheListWithoutAWatcher) {
  std::vector<std::string> sunk;
  state_.logSink = [&](const Log& log) { sunk.push_back(log.payload); };
  addLog(container_, Log::app("first"));
  EXPECT_EQ(sunk, (std::vector<std::string>{"first"}));
  // The node is made after the line was added, so it starts from the list in GlobalState.
  auto node = container_.node(logsProvider());
  ASSERT_EQ(node->value().size(), 1u);
  EXPECT_EQ(node->value()[0].payload, "first");
  // With a watcher every line is a new list, told once.
  Recorder<std::vector<Log>> logs;
  auto sub = node->listen(logs.listener());
  addLog(container_, Log::app("second"));
  EXPECT_EQ(logs.calls, 1);
  EXPECT_EQ(logs.last->size(), 2u);
  EXPECT_EQ(state_.appState.logs.size(), 2u);
}

TEST_F(ContainerTest, ManyLogLinesAtOnceAreOneListWithinTheCapacity) {
  auto payloads = [](const std::vector<Log>& logs) {
    std::vector<std::string> out;
    for (const Log& log : logs) out.push_back(log.payload);
    return out;
  };
  auto lines = [](std::initializer_list<const char*> texts) {
    std::vector<Log> out;
    for (const char* text : texts) out.push_back(Log::app(text));
    return out;
  };
  resetRequestsAndLogs(container_, 3);
  std::vector<std::string> sunk;
  state_.logSink = [&](const Log& log) { sunk.push_back(log.payload); };
  addLogs(container_, lines({"a", "b"}));  // no watcher: the list in place
  auto node = container_.node(logsProvider());
  Recorder<std::vector<Log>> logs;
  auto sub = node->listen(logs.listener());
  // a, b, c and d are four lines for three places, so a falls out.
  addLogs(container_, lines({"c", "d"}));
  EXPECT_EQ(logs.calls, 1) << "one new list for the batch";
  EXPECT_EQ(payloads(node->value()), (std::vector<std::string>{"b", "c", "d"}));
  // A batch larger than the capacity keeps only its own last three: e never shows in the list,
  // though the sink still gets it.
  addLogs(container_, lines({"e", "f", "g", "h"}));  // more than the capacity
  EXPECT_EQ(payloads(node->value()), (std::vector<std::string>{"f", "g", "h"}));
  addLogs(container_, {});
  // The two calls stand for the two non-empty batches added since the listener was attached.
  EXPECT_EQ(logs.calls, 2) << "an empty batch changes nothing";
  EXPECT_EQ(sunk, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"})) << "every line reaches the sink";
}

TEST_F(ContainerTest, FamiliesShareByKeyAndMirrorTheirEntries) {
  Recorder<std::string> a;
  auto sub = container_.listen(queryProvider(QueryTag::proxies), a.listener());
  // The provider is a new object at each call; its equal name leads the container to the same
  // node.
  container_.set(queryProvider(QueryTag::proxies), std::string("hk"));
  EXPECT_EQ(a.calls, 1);
  container_.set(queryProvider(QueryTag::proxies), std::string());
  // An empty query keeps its map entry, unlike the empty selections below, whose entries are
  // removed.
  EXPECT_EQ(state_.appState.queryMap.count(QueryTag::proxies), 1u);

  container_.set(selectedItemsProvider("page-1"), std::set<std::string>{"x"});
  container_.set(selectedItemProvider("page-1"), std::string("script"));
  EXPECT_EQ(state_.appState.selectedItemsMap.at("page-1"), std::set<std::string>{"x"});
  // A key that was never set reads as an empty set.
  EXPECT_EQ(container_.read(selectedItemsProvider("page-2")), std::set<std::string>{});
  container_.set(selectedItemsProvider("page-1"), std::set<std::string>{});
  container_.set(selectedItemProvider("page-1"), std::string());
  EXPECT_FALSE(state_.appState.selectedItemsMap.contains("page-1"));
  EXPECT_FALSE(state_.appState.selectedItemMap.contains("page-1"));
}

TEST_F(ContainerTest, CountersRaiseByOneEachCall) {
  Recorder<std::int64_t> sort;
  auto sub = container_.listen(sortNumProvider(), sort.listener());
  addSortNum(container_);
  addSortNum(container_);
  // This counter has no live node, so it is raised directly in GlobalState.
  addCheckIpNum(container_);
  EXPECT_EQ(sort.calls, 2);
  EXPECT_EQ(state_.appState.sortNum, 2);
  EXPECT_EQ(state_.appState.checkIpNum, 1);
}

TEST_F(ContainerTest, PatchUpdateThatGivesNoValueChangesNothing) {
  Recorder<TravineConfig> patch;
  auto sub = container_.listen(patchTravineConfigProvider(), patch.listener());
  updatePatchTravineConfig(container_, [](const TravineConfig&) { return std::nullopt; });
  EXPECT_EQ(patch.calls, 0);
  updatePatchTravineConfig(container_, [](TravineConfig c) -> std::optional<TravineConfig> {
    c.mode = Mode::global;
    return c;
  });
  EXPECT_EQ(patch.calls, 1);
  EXPECT_EQ(state_.config.patchTravineConfig.mode, Mode::global);
}

class SaverTest : public ContainerTest {
 protected:
  ManualTimerSource timers_;
  Debouncer debouncer_{timers_};
  std::vector<Config> saved_;
  // Declared last because it uses the members above and its callback writes to saved_; it is
  // therefore destroyed first.
  SettingsSaver saver_{container_, debouncer_, [this](const Config& c) { saved_.push_back(c); }};
};

TEST_F(SaverTest, BurstOfChangesIsSavedOnce3sAfterTheLast) {
  container_.set(windowSettingProvider(), WindowProps{.width = 800, .height = 600, .top = 10});
  timers_.advance(std::chrono::milliseconds(1000));
  // Restarts the wait at 1000 ms, so the save is due at 4000 ms and not at 3000.
  container_.set(windowSettingProvider(), WindowProps{.width = 800, .height = 600, .top = 20});
  timers_.advance(std::chrono::milliseconds(2999));
  // The clock stands at 3999 ms, one short of the due time.
  EXPECT_TRUE(saved_.empty());
  timers_.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(saved_.size(), 1u);
  // The one save holds the later value; 10 was never saved.
  EXPECT_EQ(saved_[0].windowProps.top, 20);
}

TEST_F(SaverTest, EqualRecordsAndSameContentListsAskForNoSave) {
  container_.set(appSettingProvider(), AppSettingProps{});
  // This set does count as a change for the notifier, which tests by identity, so the saving side
  // has to see that the contents are equal.
  container_.set(hotKeyActionsProvider(), {});  // a new list, same entries
  updatePatchTravineConfig(container_, [](const TravineConfig&) { return std::nullopt; });
  container_.set(currentProfileIdProvider(), std::nullopt);
  // Well past the 3 s wait, so a pending save would have fired by now.
  timers_.advance(std::chrono::milliseconds(5000));
  EXPECT_TRUE(saved_.empty());
}

}  // namespace
}  // namespace norvane
