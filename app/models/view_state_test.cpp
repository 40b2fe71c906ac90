/*
 * Checks that the view-state records and value tuples compare, hash and print by content, and that
 * AppState's histories stay bounded. The remaining cases cover the navigation index and the width
 * limits of the layouts.
 */
#include "app/models/view_state.h"

#include <gtest/gtest.h>

#include "app/models/value_tuple.h"

namespace norvane {
namespace {

TEST(ViewState, ValueEqualityOverCollections) {
  const ProxyState a{true, true, {"localhost", "*.local"}, 7890};
  // The extra parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(a, (ProxyState{true, true, std::vector<std::string>{"localhost", "*.local"}, 7890}));
  EXPECT_EQ(hashOf(a), hashOf(ProxyState{true, true, {"localhost", "*.local"}, 7890}));
  EXPECT_NE(a, (ProxyState{true, true, {"*.local", "localhost"}, 7890}));

  // The unfold names are given in opposite order on purpose: a set sorts them, so both equality
  // and hash must agree.
  ProxiesListState x{{}, {"B", "A"}, ProxyCardType::min, 2};
  ProxiesListState y{{}, {"A", "B"}, ProxyCardType::min, 2};
  EXPECT_EQ(x, y);
  EXPECT_EQ(hashOf(x), hashOf(y));
  EXPECT_NE(x, copyWith(y, [](ProxiesListState& s) { s.columns = 3; }));

  const VM2<bool, std::vector<std::string>> p{true, {"a"}};
  EXPECT_EQ(p, (VM2<bool, std::vector<std::string>>{true, {"a"}}));
  EXPECT_EQ(hashValue(p), hashValue(VM2<bool, std::vector<std::string>>{true, {"a"}}));
  EXPECT_EQ(toText(p), "VM2<bool, List<String>>(a: true, b: [a])");
  EXPECT_EQ(toText(VM5<int, int, int, int, int>{1, 2, 3, 4, 5}),
            "VM5<int, int, int, int, int>(a: 1, b: 2, c: 3, d: 4, e: 5)");
}

TEST(ViewState, NavigationIndexAndViewMode) {
  const NavigationItem dashboard{.icon = "d", .label = PageLabel::dashboard};
  const NavigationItem logs{.icon = "l", .label = PageLabel::logs};
  // Logs sits at positions 1 and 2, and the later one must win. Proxies in the next check is not
  // in the list and falls back to 0.
  EXPECT_EQ((NavigationState{PageLabel::logs, {dashboard, logs, logs}, ViewMode::desktop, {}}).currentIndex(), 2);
  EXPECT_EQ((NavigationState{PageLabel::proxies, {dashboard, logs}, ViewMode::desktop, {}}).currentIndex(), 0);
  EXPECT_EQ(viewModeForWidth(600), ViewMode::mobile);
  // Both limits belong to the narrower layout, so anything just above 600 is already laptop.
  EXPECT_EQ(viewModeForWidth(600.5), ViewMode::laptop);
  EXPECT_EQ(viewModeForWidth(840), ViewMode::laptop);
  EXPECT_EQ(viewModeForWidth(841), ViewMode::desktop);
}

TEST(ViewState, BoundedListsDropTheOldest) {
  AppState state;
  // One more than the capacity of 1000, so exactly the request with id 0 must drop out.
  for (int i = 0; i < 1001; ++i) {
    TrackerInfo info;
    info.id = std::to_string(i);
    state = state.withRequest(info);
  }
  ASSERT_EQ(state.requests.size(), 1000u);
  EXPECT_EQ(state.requests.front().id, "1");
  EXPECT_EQ(state.requests.back().id, "1000");
  // Samples 0 to 30 are one too many for 30 places, so sample 0 goes and the front has up equal to
  // 1.
  for (int i = 0; i < 31; ++i) state = state.withTraffic(Traffic{static_cast<double>(i), 0});
  EXPECT_EQ(state.traffics.size(), 30u);
  EXPECT_EQ(state.traffics.front().up, 1);
  // Holds on to the state so the checks below can show that withLog left its source without logs.
  const AppState before = state;
  const AppState after = state.withLog(Log::app("x"));
  EXPECT_TRUE(before.logs.empty());
  EXPECT_NE(before, after);
  EXPECT_EQ(toText(AppState{}).rfind("AppState(isInit: false, backBlock: false, pageLabel: PageLabel.dashboard, ", 0),
            0u);
}

}  // namespace
}  // namespace norvane
