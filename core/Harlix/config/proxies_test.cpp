/*
 * Tests the group sort alone, on small hand-made entries: the order it gives, and the exact text
 * of its errors.
 */
#include "Harlix/config/proxies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace harlix::config {
namespace {

using structure::List;
using structure::Map;

// The three keys are the ones the sort's decoder is tested for; the cases without name or type
// build their map by hand.
Map Group(const std::string& name, List proxies) {
  return Map{{"name", name}, {"type", "select"}, {"proxies", proxies}};
}

std::vector<std::string> Order(const std::vector<Map>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g.Find("name")->AsString());
  return out;
}

TEST(ProxyGroupsDagSort, EveryGroupComesAfterTheGroupsItLists) {
  // A lists B (and names that are no group), B lists C; in either document
  // order C is built before B and B before A.
  for (bool reversed : {false, true}) {
    // D lists nothing and is listed by nobody, so its place is left unchecked. DIRECT, x and y are
    // no groups and must not add entries.
    std::vector<Map> groups = {Group("A", List{"B", "DIRECT", "x"}), Group("B", List{"C"}), Group("C", List{"y"}),
                               Group("D", List{})};
    if (reversed) std::reverse(groups.begin(), groups.end());
    ASSERT_FALSE(proxyGroupsDagSort(groups));
    auto order = Order(groups);
    ASSERT_EQ(order.size(), 4u);
    // Only relative places are compared, so the test holds for any valid order.
    auto pos = [&](const std::string& n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
    EXPECT_LT(pos("C"), pos("B"));
    EXPECT_LT(pos("B"), pos("A"));
  }
}

TEST(ProxyGroupsDagSort, LoopsNameOnlyTheGroupsOnThem) {
  struct Case {
    std::vector<Map> groups;
    // In the first case D leads into the loop and x hangs off it, and both must be missing from
    // the message. S shows that a group listing itself counts as a loop.
    std::string want;
  } cases[] = {
      {{Group("D", List{"A"}), Group("A", List{"B", "x"}), Group("B", List{"A"})},
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {{Group("A", List{"B"}), Group("B", List{"C"}), Group("C", List{"A"}), Group("E", List{"C"})},
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B C]"},
      {{Group("S", List{"S"})}, "loop is detected in ProxyGroup, please check following ProxyGroups: [S]"},
      {{Group("A", List{}), Group("A", List{})}, "ProxyGroup A: duplicate group name"},
      {{Map{{"proxies", List{"x"}}}}, "ProxyGroup : key 'name' missing"},
      {{Map{{"name", "A"}, {"type", "select"}, {"proxies", Map{}}}}, "ProxyGroup A: 'proxies' is not a slice"},
      {{Map{{"name", "A"}}}, "ProxyGroup A: key 'type' missing"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(proxyGroupsDagSort(c.groups).Text(), c.want);
  }
}

}  // namespace
}  // namespace harlix::config
