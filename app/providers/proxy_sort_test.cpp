/*
 * Checks how a name is resolved through nested groups and how members are ordered, using small
 * groups built by hand. The resolution test runs a table of chains against one stored selection
 * map, and the sort tests pass delays keyed first by test URL and then by node name. Each test
 * builds its own data, so nothing is shared and their order does not matter.
 */
#include "app/providers/proxy_sort.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

// Members get the type "ss" even when they name another group, so the nesting in these tests is
// found by name and not by member type.
Group group(std::string name, GroupType type, std::vector<std::string> members, std::optional<std::string> now = {},
            std::optional<std::string> testUrl = {}) {
  Group g;
  g.name = std::move(name);
  g.type = type;
  for (auto& m : members) g.all.push_back(Proxy{m, "ss", std::nullopt});
  g.now = std::move(now);
  g.testUrl = std::move(testUrl);
  return g;
}

std::vector<std::string> names(const Group& g) {
  std::vector<std::string> out;
  for (const auto& p : g.all) out.push_back(p.name);
  return out;
}

TEST(Resolution, TableOfChains) {
  const std::vector<Group> groups = {
      group("A", GroupType::Selector, {"B", "N"}, std::nullopt, "http://u.test"),
      group("B", GroupType::Selector, {"N", "M"}),
      group("Auto", GroupType::URLTest, {"N", "M"}, "M"),
      group("Empty", GroupType::Selector, {"N"}),
      group("Loop1", GroupType::Selector, {"Loop2"}),
      group("Loop2", GroupType::Selector, {"Loop1"}),
  };
  // "Auto" stores N against its own `now` of M, "Empty" has no entry at all, and the two loop
  // groups point at each other.
  const SelectedMap selected = {{"A", "B"}, {"B", "N"}, {"Auto", "N"}, {"Loop1", "Loop2"}, {"Loop2", "Loop1"}};
  struct Case {
    std::string name;
    SelectedProxyState expected;
  };
  const std::vector<Case> cases = {
      {"N", {"N", std::nullopt}},
      {"", {"", std::nullopt}},
      // The innermost group's test URL wins, even when it has none.
      {"A", {"N", std::nullopt}},
      {"B", {"N", std::nullopt}},
      // The engine's choice wins for url-test groups.
      {"Auto", {"M", std::nullopt}},
      {"Empty", {"Empty", std::nullopt}},
      // A loop left over from an old selection ends the walk.
      {"Loop1", {"Loop1", std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(computeRealSelectedProxyState(c.name, groups, selected), c.expected) << c.name;
  }
  // A selector follows the stored choice even when the engine's `now` differs.
  auto withNow = groups;
  // Index 1 is B: its `now` becomes M while the stored choice stays N, and N must still come out.
  withNow[1].now = "M";
  EXPECT_EQ(computeRealSelectedProxyState("B", withNow, selected).proxyName, "N");
  EXPECT_EQ(
      computeRealSelectedProxyState("A", {group("A", GroupType::Selector, {"N"}, {}, "http://u.test")}, {{"A", "N"}}),
      (SelectedProxyState{"N", "http://u.test"}));
}

TEST(Sort, DelayOrderPutsMeasuredThenUntestedThenFailed) {
  // The measured delays come first, 45 then 120. A delay of 0, an empty delay and a missing entry
  // share one rank, so b, e and f keep their input order, and -1 goes last.
  const DelayMap delays = {{"http://t", {{"a", 120}, {"b", 0}, {"c", -1}, {"d", 45}, {"e", std::nullopt}}}};
  const auto sorted = computeSort("http://t", delays, {group("G", GroupType::Selector, {"a", "b", "c", "d", "e", "f"})},
                                  {}, ProxiesSortType::delay);
  EXPECT_EQ(names(sorted[0]), (std::vector<std::string>{"d", "a", "b", "e", "f", "c"}));
}

TEST(Sort, NestedGroupIsPlacedByItsNodeUnderTheOuterUrl) {
  const std::vector<Group> groups = {
      group("A", GroupType::Selector, {"x", "B"}, std::nullopt, "http://u"),
      group("B", GroupType::Selector, {"N"}),
  };
  // B resolves to N, whose 20 under the outer group's URL beats x at 300, so B moves to the front.
  const DelayMap delays = {{"http://u", {{"x", 300}, {"N", 20}}}, {"http://app", {{"N", 999}}}};
  const auto sorted = computeSort("http://app", delays, groups, {{"B", "N"}}, ProxiesSortType::delay);
  EXPECT_EQ(names(sorted[0]), (std::vector<std::string>{"B", "x"}));
}

TEST(Sort, NameOrderIsByCodeUnitAndNoneKeepsOrder) {
  // Code unit order puts "A" (0x41) before "a" (0x61) and "b" (0x62). The empty group E must come
  // through the sort as an empty group.
  const std::vector<Group> groups = {group("G", GroupType::Selector, {"b", "a", "A"}),
                                     group("E", GroupType::Selector, {})};
  EXPECT_EQ(names(computeSort("", {}, groups, {}, ProxiesSortType::name)[0]),
            (std::vector<std::string>{"A", "a", "b"}));
  EXPECT_EQ(computeSort("", {}, groups, {}, ProxiesSortType::none), groups);
  EXPECT_TRUE(computeSort("", {}, groups, {}, ProxiesSortType::name)[1].all.empty());
  EXPECT_TRUE(computeSort("", {}, {}, {}, ProxiesSortType::delay).empty());
}

}  // namespace
}  // namespace norvane
