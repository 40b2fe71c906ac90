/*
 * Drives the selectors through a real `ProviderContainer`: a test sets notifiers, then reads the
 * derived value or counts how often a listener is called. The counting tests matter as much as the
 * value tests, since they pin down which changes must stay silent. The plain functions for
 * filtering and columns are called directly. GoogleTest builds a new fixture for each test, so
 * every one starts from the default settings.
 */
#include "app/providers/selectors.h"

#include <gtest/gtest.h>

#include "app/providers/app_notifiers.h"
#include "app/providers/config_notifiers.h"

namespace norvane {
namespace {

// `hidden` is false unless given, and passing `std::nullopt` builds a group whose flag is missing
// altogether.
Group group(std::string name, std::vector<std::string> members, std::optional<bool> hidden = false,
            GroupType type = GroupType::Selector) {
  Group g;
  g.name = std::move(name);
  g.type = type;
  g.hidden = hidden;
  for (auto& m : members) g.all.push_back(Proxy{m, "ss", std::nullopt});
  return g;
}

std::vector<std::string> groupNames(const GroupsState& state) {
  std::vector<std::string> names;
  for (const auto& g : state.value) names.push_back(g.name);
  return names;
}

class SelectorsTest : public ::testing::Test {
 protected:
  void setMode(Mode mode) {
    container_.update(patchTravineConfigProvider(), [mode](TravineConfig c) {
      c.mode = mode;
      return c;
    });
  }
  // With no side bar given, the content is as wide as the view. The height is fixed, as these
  // tests vary only the width.
  void setWidth(double width, double side = 0) {
    container_.set(viewSizeProvider(), ViewSize{width, 500});
    container_.set(sideWidthProvider(), side);
  }

  // Must stay above `container_`: members are built in the order of declaration, and the container
  // is built from this object. Tests may change it later and the container sees the change.
  GlobalState state_;
  ProviderContainer container_{state_};
};

TEST_F(SelectorsTest, GroupsShownByModeTreatMissingHiddenAsShown) {
  container_.set(groupsProvider(), {group("GLOBAL", {"a"}), group("Shown", {"a"}), group("Hidden", {"a"}, true),
                                    group("NoFlag", {"a"}, std::nullopt)});
  // The node is held across the mode changes, so the later checks also prove that it follows the
  // mode. The first check runs in the default mode, where the "GLOBAL" and hidden groups are
  // filtered out.
  auto groups = container_.node(currentGroupsStateProvider());
  EXPECT_EQ(groupNames(groups->value()), (std::vector<std::string>{"Shown", "NoFlag"}));
  setMode(Mode::global);
  EXPECT_EQ(groupNames(groups->value()), (std::vector<std::string>{"GLOBAL", "Shown", "Hidden", "NoFlag"}));
  setMode(Mode::direct);
  EXPECT_TRUE(groups->value().value.empty());
}

TEST_F(SelectorsTest, ChangingAChoiceDoesNotRecomputeTheGroupsButDoesTheSelectedName) {
  auto g = group("Sel", {"a", "b"});
  g.now = "a";
  container_.set(groupsProvider(), {g});
  int groupChanges = 0, nameChanges = 0;
  auto s1 = container_.listen(currentGroupsStateProvider(), [&](auto&, auto&) { ++groupChanges; });
  auto s2 = container_.listen(getSelectedProxyNameProvider("Sel"), [&](auto&, auto&) { ++nameChanges; });
  EXPECT_EQ(container_.read(getSelectedProxyNameProvider("Sel")), "a");
  // Only `now` goes from "a" to "b". The group list blanks that field and compares equal, so it
  // reports 0 changes, while the name selector reads it and reports 1.
  g.now = "b";
  container_.set(groupsProvider(), {g});
  EXPECT_EQ(groupChanges, 0);
  EXPECT_EQ(nameChanges, 1);
  EXPECT_EQ(container_.read(getSelectedProxyNameProvider("Sel")), "b");
  EXPECT_EQ(container_.read(getSelectedProxyNameProvider("Missing")), std::nullopt);
}

TEST_F(SelectorsTest, SearchKeepsMatchingMembersAndDropsEmptyGroups) {
  // "HK" matches two of the three members of A in either case. B has no match and C no members, so
  // both drop, yet the empty query must return all three groups.
  const GroupsState state{{group("A", {"hk-01", "jp-01", "Fast HK 2"}), group("B", {"us"}), group("C", {})}};
  EXPECT_EQ(filterGroups(state, ""), state);
  const auto filtered = filterGroups(state, "HK");
  ASSERT_EQ(filtered.value.size(), 1u);
  EXPECT_EQ(filtered.value[0].all.size(), 2u);
  EXPECT_EQ(filtered.value[0].all[1].name, "Fast HK 2");
}

TEST_F(SelectorsTest, ColumnTables) {
  struct Case {
    double width;
    std::int64_t loose, standard, tight, profiles;
  };
  // A width of 600 shows the two roundings side by side: 600 / 250 = 2.4 goes up to 3 for proxies,
  // and 600 / 280 = 2.14 goes down to 2 for profiles. At 250 both minimums apply.
  for (const Case c : {Case{1000, 3, 4, 5, 3}, Case{300, 1, 2, 3, 1}, Case{250, 1, 2, 3, 1}, Case{600, 2, 3, 4, 2}}) {
    EXPECT_EQ(proxiesColumns(c.width, ProxiesLayout::loose), c.loose) << c.width;
    EXPECT_EQ(proxiesColumns(c.width, ProxiesLayout::standard), c.standard) << c.width;
    EXPECT_EQ(proxiesColumns(c.width, ProxiesLayout::tight), c.tight) << c.width;
    EXPECT_EQ(profilesColumns(c.width), c.profiles) << c.width;
  }
  // 1200 less the side bar's 200 leaves 1000, the first row of the table. Using the full view
  // width would give 5.
  setWidth(1200, 200);
  EXPECT_EQ(container_.read(getProxiesColumnsProvider()), 4);
}

TEST_F(SelectorsTest, ProfileSelectorsWithoutACurrentProfileAreEmpty) {
  // No profile is selected yet, so both selectors must fall back to empty containers.
  EXPECT_TRUE(container_.read(selectedMapProvider()).empty());
  EXPECT_TRUE(container_.read(unfoldSetProvider()).empty());
  Profile p;
  p.id = "1";
  p.selectedMap = {{"G", "x"}};
  p.unfoldSet = {"G"};
  container_.set(profilesProvider(), {p});
  container_.set(currentProfileIdProvider(), std::optional<std::string>("1"));
  EXPECT_EQ(container_.read(selectedMapProvider()).at("G"), "x");
  EXPECT_EQ(container_.read(getProxyNameProvider("G")), "x");
  // A profile without edits has a default overwrite, which is a value; the unknown profile on the
  // next line gives none.
  EXPECT_EQ(container_.read(profileOverwriteProvider("1")), Overwrite{});
  EXPECT_EQ(container_.read(profileProvider("2")), std::nullopt);
}

TEST_F(SelectorsTest, ProxyDescriptionNamesTheResolvedNode) {
  container_.set(groupsProvider(), {group("Outer", {"Inner"}), group("Inner", {"N"})});
  Profile p;
  p.id = "1";
  p.selectedMap = {{"Outer", "Inner"}, {"Inner", "N"}};
  container_.set(profilesProvider(), {p});
  container_.set(currentProfileIdProvider(), std::optional<std::string>("1"));
  // Covers the three outcomes: a known group shows its resolved node, a group type without a
  // matching group shows the bare type, and a plain node shows its type unchanged.
  EXPECT_EQ(container_.read(getProxyDescProvider(Proxy{"Inner", "Selector", {}})), "Selector(N)");
  EXPECT_EQ(container_.read(getProxyDescProvider(Proxy{"Nope", "URLTest", {}})), "URLTest");
  EXPECT_EQ(container_.read(getProxyDescProvider(Proxy{"N", "Shadowsocks", {}})), "Shadowsocks");
}

TEST_F(SelectorsTest, LayoutClassesAndOverlayOffset) {
  struct Case {
    double width;
    ViewMode mode;
  };
  // Both limits belong to the narrower class, 600 to mobile and 840 to laptop. NaN is in no order
  // with any number, so every comparison with it is false, and it is expected to land in the
  // desktop class.
  for (const Case c : {Case{600, ViewMode::mobile}, Case{600.5, ViewMode::laptop}, Case{840, ViewMode::laptop},
                       Case{840.5, ViewMode::desktop}, Case{std::nan(""), ViewMode::desktop}}) {
    setWidth(c.width);
    EXPECT_EQ(container_.read(viewModeProvider()), c.mode) << c.width;
  }
  // The version stays above 10 for both checks, so the width alone decides: 56 + 28 = 84 at 500,
  // and 56 at 900.
  container_.set(versionProvider(), 14);
  setWidth(500);
  EXPECT_EQ(container_.read(overlayTopOffsetProvider()), 84);
  setWidth(900);
  EXPECT_EQ(container_.read(overlayTopOffsetProvider()), 56);
}

TEST_F(SelectorsTest, NavigationFollowsWidthAndCurrentPage) {
  container_.update(appSettingProvider(), [](AppSettingProps p) {
    p.openProfiles = true;
    return p;
  });
  auto nav = container_.node(navigationStateProvider());
  auto hasMode = [](const NavigationItem& item, NavigationItemMode mode) {
    return std::find(item.modes.begin(), item.modes.end(), mode) != item.modes.end();
  };
  // The two widths lie on either side of the limit, and the same held node must switch from mobile
  // to desktop items.
  for (const auto& [width, mode] :
       {std::pair{600.0, NavigationItemMode::mobile}, {601.0, NavigationItemMode::desktop}}) {
    setWidth(width);
    ASSERT_FALSE(nav->value().navigationItems.empty());
    for (const auto& item : nav->value().navigationItems) EXPECT_TRUE(hasMode(item, mode)) << width;
  }
  container_.set(currentPageLabelProvider(), PageLabel::logs);  // not shown
  // The logs page has no entry among the items, so the index falls back to the first one.
  EXPECT_EQ(nav->value().currentIndex(), 0);
  // The width is still 601 from the loop, so this checks the "more" list outside the mobile view.
  for (const auto& item : container_.read(moreToolsSelectorStateProvider()).navigationItems) {
    EXPECT_NE(std::find(item.modes.begin(), item.modes.end(), NavigationItemMode::more), item.modes.end());
  }
}

TEST_F(SelectorsTest, NeedSetupFollowsDnsOnlyWhileOverrideIsOn) {
  int changes = 0;
  auto sub = container_.listen(needSetupProvider(), [&](auto&, auto&) { ++changes; });
  auto editDns = [this] {
    container_.update(patchTravineConfigProvider(), [](TravineConfig c) {
      c.dns.listen += "0";
      return c;
    });
  };
  // This edit happens with the override off and must stay silent. Turning the override on fills
  // the DNS field, which is change 1, and the next edit is change 2.
  editDns();
  EXPECT_EQ(changes, 0);
  container_.set(overrideDnsProvider(), true);
  editDns();
  EXPECT_EQ(changes, 2);
  container_.set(currentProfileIdProvider(), std::optional<std::string>("p"));
  // Setting the same id again gives an equal value, so the count stops at 3.
  container_.set(currentProfileIdProvider(), std::optional<std::string>("p"));
  EXPECT_EQ(changes, 3);
}

TEST_F(SelectorsTest, RunDependentRecordsAndTrayTitle) {
  // Tun alone is not enough: the first field stays false until a run time is set, as having one is
  // what marks the engine as started.
  container_.set(realTunEnableProvider(), true);
  EXPECT_FALSE(container_.read(autoSetSystemDnsStateProvider()).a);
  container_.set(runTimeProvider(), std::optional<std::int64_t>(10));
  EXPECT_TRUE(container_.read(autoSetSystemDnsStateProvider()).a);
  EXPECT_TRUE(container_.read(proxyStateProvider()).isStart);
  // No sample has been added yet, so the title shows zero traffic and does not read from an empty
  // list.
  EXPECT_EQ(container_.read(trayTitleStateProvider()).traffic, Traffic{});
  addTraffic(container_, Traffic{5, 6});
  EXPECT_EQ(container_.read(trayTitleStateProvider()).traffic, (Traffic{5, 6}));
  EXPECT_EQ(container_.read(updateParamsProvider()).tun.autoRoute, true);
}

TEST_F(SelectorsTest, HotKeyAndColourSeed) {
  EXPECT_EQ(container_.read(getHotKeyActionProvider(HotAction::mode)),
            (HotKeyAction{HotAction::mode, std::nullopt, {}}));
  container_.set(hotKeyActionsProvider(), {HotKeyAction{HotAction::mode, 4, {KeyboardModifier::alt}}});
  EXPECT_EQ(container_.read(getHotKeyActionProvider(HotAction::mode)).key, 4);

  container_.update(themeSettingProvider(), [](ThemeProps t) {
    t.primaryColor = 0xFF112233;
    return t;
  });
  // Writes to the global state directly, with no provider involved. No palette is set in this
  // test, so the accent is what remains once the theme's colour is ignored.
  state_.accentColor = QColor(0xFF445566);
  EXPECT_EQ(container_.read(colorSchemeSeedProvider(std::nullopt, false)), 0xFF112233u);
  EXPECT_EQ(container_.read(colorSchemeSeedProvider(std::nullopt, true)), 0xFF445566u);
  // The explicit colour wins although the theme still has its own.
  EXPECT_EQ(container_.read(colorSchemeSeedProvider(0xFF000001u, false)), 0xFF000001u);
}

TEST_F(SelectorsTest, SetupStateCombinesProfileOverwriteAndGlobalRules) {
  Profile p;
  p.id = "1";
  // The profile adds rule "a" and disables the global rule "g2", so the result holds "a" and then
  // "g1", with the profile's own rule first.
  p.overwrite.standardOverwrite.addedRules = {Rule{"a", "DOMAIN,a.test,DIRECT"}};
  p.overwrite.standardOverwrite.disabledRuleIds = {"g2"};
  container_.set(profilesProvider(), {p});
  container_.set(rulesProvider(), {Rule{"g1", "DOMAIN,g1.test,DIRECT"}, Rule{"g2", "DOMAIN,g2.test,DIRECT"}});
  auto setup = container_.node(setupStateProvider(std::string("1")));
  EXPECT_EQ(setup->value().addedRules.size(), 2u);
  EXPECT_EQ(setup->value().addedRules[1].id, "g1");
  // The node is held, so this also proves that the rules are watched. With the global rules gone,
  // only "a" remains.
  container_.set(rulesProvider(), {});
  EXPECT_EQ(setup->value().addedRules.size(), 1u);
  // With no earlier set-up to compare against, one is needed; against an equal one it is not.
  EXPECT_TRUE(needSetup(setup->value(), std::nullopt));
  EXPECT_FALSE(needSetup(setup->value(), setup->value()));
}

}  // namespace
}  // namespace norvane
