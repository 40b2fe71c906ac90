/*
 * Checks which pages appear in which place for several switch settings, and that the list itself
 * keeps its nine pages in a fixed order. A table gives the expected labels for the three places,
 * and shownIn extracts the actual ones from the list returned by getItems.
 */
#include "app/navigation/navigation.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace norvane {
namespace {

// The labels shown in one place, in page order.
std::vector<PageLabel> shownIn(const std::vector<NavigationItem>& items, NavigationItemMode mode) {
  // Walks the items in list order, so a comparison with the expected labels checks order as well
  // as presence.
  std::vector<PageLabel> labels;
  for (const NavigationItem& item : items)
    if (std::ranges::find(item.modes, mode) != item.modes.end()) labels.push_back(item.label);
  return labels;
}

using L = PageLabel;
using M = NavigationItemMode;

TEST(Navigation, PlacesFollowTheSwitches) {
  struct Case {
    const char* name;
    // Rows that name single switches leave the others at their default of false; the row with six
    // plain values sets all of them.
    NavigationInputs in;
    std::vector<L> mobile, desktop, more;
  };
  // Resources has no switch and stays among the further tools even with everything off. Requests,
  // connections and logs do not reach the mobile bar even with everything on.
  const Case cases[] = {
      {"every switch off",
       {},
       {L::dashboard, L::shop, L::account},
       {L::dashboard, L::shop, L::account},
       {L::resources}},
      {"every switch on",
       {true, true, true, true, true, true},
       {L::dashboard, L::shop, L::proxies, L::profiles, L::account},
       {L::dashboard, L::shop, L::proxies, L::profiles, L::requests, L::connections, L::logs, L::account},
       {L::requests, L::connections, L::resources, L::logs}},
      // No groups (or, before start-up, no profile): proxies stay hidden.
      {"proxies without groups",
       {.hasProxies = false, .openProxies = true},
       {L::dashboard, L::shop, L::account},
       {L::dashboard, L::shop, L::account},
       {L::resources}},
      {"requests only",
       {.openRequests = true},
       {L::dashboard, L::shop, L::account},
       {L::dashboard, L::shop, L::requests, L::account},
       {L::requests, L::resources}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, since the label lists alone do not tell which
    // setting was used.
    SCOPED_TRACE(c.name);
    const auto items = Navigation::instance().getItems(c.in);
    ASSERT_EQ(items.size(), 9u);
    EXPECT_EQ(shownIn(items, M::mobile), c.mobile);
    EXPECT_EQ(shownIn(items, M::desktop), c.desktop);
    EXPECT_EQ(shownIn(items, M::more), c.more);
  }
}

TEST(Navigation, FixedListInPageOrder) {
  const auto items = Navigation::instance().getItems({});
  const std::vector<L> order = {L::dashboard,   L::shop,      L::proxies, L::profiles, L::requests,
                                L::connections, L::resources, L::logs,    L::account};
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].label, order[i]);
  EXPECT_FALSE(items[0].keep);  // only the dashboard is rebuilt when it comes back
  // Starts at the second item to skip the dashboard checked above, and reads keep through the
  // member pointer.
  EXPECT_TRUE(std::ranges::all_of(items.begin() + 1, items.end(), &NavigationItem::keep));
  // These positions rely on the page order checked by the loop above.
  EXPECT_EQ(items[4].description, "requestsDesc");
  EXPECT_EQ(items[5].description, "connectionsDesc");
  EXPECT_EQ(items[6].description, "resourcesDesc");
  EXPECT_EQ(items[7].description, "logsDesc");
  EXPECT_EQ(items[0].description, std::nullopt);
}

}  // namespace
}  // namespace norvane
