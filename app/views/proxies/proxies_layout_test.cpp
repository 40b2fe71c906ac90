#include "app/views/proxies/proxies_layout.h"

#include <gtest/gtest.h>

#include <cmath>

namespace norvane::proxies {
namespace {

// Round line heights make every expected figure readable.
constexpr LineHeights kLines{.bodyMedium = 20, .bodySmall = 16, .labelSmall = 14, .titleMedium = 22};

std::vector<Proxy> nodes(int count) {
  std::vector<Proxy> list;
  for (int i = 0; i < count; ++i) list.push_back({"n" + std::to_string(i), "ss", std::nullopt});
  return list;
}

Group group(std::string name, int count) {
  Group g;
  g.name = std::move(name);
  g.all = nodes(count);
  return g;
}

TEST(ProxiesLayoutTest, CardAndHeaderHeightsFollowTheLineHeights) {
  // base = 2 × 20 + 16 + 16 + 8 + 4 = 84
  EXPECT_EQ(getItemHeight(ProxyCardType::expand, kLines), 84 + 14 + 6);
  EXPECT_EQ(getItemHeight(ProxyCardType::shrink, kLines), 84);
  EXPECT_EQ(getItemHeight(ProxyCardType::min, kLines), 84 - 20);
  EXPECT_EQ(listHeaderHeight(kLines), 22 + 20 + 4 + 20 + 2);
  // A larger text scale grows every height.
  const LineHeights larger{.bodyMedium = 24, .bodySmall = 19, .labelSmall = 17, .titleMedium = 26};
  for (auto type : {ProxyCardType::expand, ProxyCardType::shrink, ProxyCardType::min})
    EXPECT_GT(getItemHeight(type, larger), getItemHeight(type, kLines));
  EXPECT_GT(listHeaderHeight(larger), listHeaderHeight(kLines));
}

TEST(ProxiesLayoutTest, SelectedRowOffset) {
  const auto list = nodes(7);
  struct Case {
    std::string selected;
    std::int64_t columns;
    double expected;
  };
  const double h = 100;
  for (const auto& c : std::vector<Case>{
           {"n0", 2, -8},         // first row
           {"n1", 2, -8},         // still the first row
           {"n2", 2, h + 0},      // row 1: h + 0 × 8
           {"n5", 2, 2 * h + 8},  // row 2
           {"n6", 3, 2 * h + 8},  // row 2 of three columns
           {"absent", 2, -8},     // not in the list: the first row
           {"", 2, -8},           // no node in use
       }) {
    const auto position = selectedPosition(list, c.selected);
    EXPECT_EQ(getScrollToSelectedOffset(position, c.columns, h), c.expected) << c.selected << "/" << c.columns;
  }
}

TEST(ProxiesLayoutTest, ListItemsAndHeaderOffsets) {
  const double H = 68, h = 104;
  // One open group of 5 nodes in 2 columns, then a closed one.
  const std::vector<Group> groups{group("A", 5), group("B", 3)};
  const auto layout = buildListLayout(groups, {"A"}, 2, H, h);
  ASSERT_EQ(layout.headerOffsets.size(), 2u);
  EXPECT_EQ(layout.headerOffsets[0], 0);
  EXPECT_EQ(layout.headerOffsets[1], H + 3 * h + 32);
  // header, gap, 3 × (row, gap), header, gap
  ASSERT_EQ(layout.items.size(), 10u);
  using K = ListItem::Kind;
  EXPECT_EQ(layout.items[2], (ListItem{K::row, 0, 0, h}));
  EXPECT_EQ(layout.items[6], (ListItem{K::row, 0, 2, h}));
  EXPECT_EQ(layout.items[8], (ListItem{K::header, 1, 0, H}));
  EXPECT_EQ(layout.items[9].kind, K::gap);

  // All closed: each group is a header and a gap.
  const auto closed = buildListLayout(groups, {}, 2, H, h);
  EXPECT_EQ(closed.headerOffsets, (std::vector<double>{0, H + 8}));
  EXPECT_TRUE(buildListLayout({}, {}, 2, H, h).items.empty());
}

TEST(ProxiesLayoutTest, PinnedHeaderFollowsTheScrollOffset) {
  const double H = 60;
  const std::vector<double> offsets{0, 300, 368};
  struct Case {
    double p;
    std::int64_t index;
    double push;
  };
  for (const auto& c : std::vector<Case>{
           // Pulled past the top: index −1 (nothing is shown), pushed as
           // the first header comes within its height + 8.
           {-20, -1, -20 + H + 8},
           {-100, -1, 0},
           {0, 0, 0},                // the first header at the top
           {200, 0, 0},              // inside the first group
           {232, 0, 0},              // exactly at the edge 300 − 60 − 8
           {250, 0, 250 - 232},      // pushed up by the next header
           {299.5, 0, 299.5 - 232},  // just before the next header
           {300, 1, 0},              // the next group's header takes over
           {340, 1, 340 - 300},      // the third header is only 68 below
           {900, 2, 0},              // beyond the last: the last group
       }) {
    const auto state = pinnedHeaderState(c.p, offsets, H);
    EXPECT_EQ(state.currentIndex, c.index) << c.p;
    EXPECT_DOUBLE_EQ(state.offset, c.push) << c.p;
  }
  EXPECT_EQ(pinnedHeaderState(10, {}, H).currentIndex, -1);
}

TEST(ProxiesLayoutTest, HeaderRevealTargets) {
  const double H = 60, v = 500;
  struct Case {
    const char* what;
    double top, p;
    std::optional<double> target;
  };
  for (const auto& c : std::vector<Case>{
           {"inside the view", 100, 50, std::nullopt},
           {"exactly fitting at the bottom", 390, -50, std::nullopt},
           {"above the view", 100, 400, 100},
           {"below the view", 1000, 100, 1000 + H - v + 24},
           // Crossing the bottom edge with bottom − p ≥ end − top.
           {"crossing the bottom", 480, 0, 480 + H - v + 24},
           // Crossing the top edge: bottom − p is small, end − top large.
           {"crossing the top", 80, 100, 80},
       }) {
    EXPECT_EQ(headerRevealTarget(c.top, H, c.p, v), c.target) << c.what;
  }
}

TEST(ProxiesLayoutTest, GroupOffsetsForScrolling) {
  const std::vector<Group> groups{group("A", 1), group("B", 1)};
  const std::vector<double> offsets{0, 120};
  EXPECT_EQ(groupOffset(groups, offsets, "B", 500), 120);
  EXPECT_EQ(groupOffset(groups, offsets, "gone", 500), 0);  // the first group's
  EXPECT_EQ(groupOffset(groups, offsets, "B", 0), 0);       // the list cannot scroll
}

TEST(ProxiesLayoutTest, DelayBands) {
  struct Case {
    std::optional<std::int64_t> delay;
    DelayLook look;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, DelayLook::untested},
                                         {0, DelayLook::testing},
                                         {-1, DelayLook::timeout},
                                         {-5000, DelayLook::timeout},
                                         {1, DelayLook::fast},
                                         {599, DelayLook::fast},
                                         {600, DelayLook::slow},
                                         {4800, DelayLook::slow}}) {
    EXPECT_EQ(delayLook(c.delay), c.look) << c.delay.value_or(-99999);
  }
}

TEST(ProxiesLayoutTest, ChoiceAfterATap) {
  struct Case {
    GroupType type;
    std::optional<std::string> stored;
    std::optional<std::string> expected;
  };
  for (const auto& c : std::vector<Case>{
           {GroupType::Selector, std::nullopt, "x"},
           {GroupType::Selector, "x", "x"},  // a selector keeps the node
           {GroupType::URLTest, std::nullopt, "x"},
           {GroupType::URLTest, "y", "x"},
           {GroupType::URLTest, "x", ""},  // a second tap un-pins
           {GroupType::Fallback, "x", ""},
           {GroupType::LoadBalance, std::nullopt, std::nullopt},
           {GroupType::Relay, "x", std::nullopt},
       }) {
    EXPECT_EQ(choiceAfterTap(c.type, c.stored, "x"), c.expected) << static_cast<int>(c.type);
  }
}

}  // namespace
}  // namespace norvane::proxies
