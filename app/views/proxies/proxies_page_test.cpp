/*
 * Builds the proxies page from a line of QML and checks what it shows and stores as groups, style,
 * search and window width change. A test first writes the app state, then loads the page, so the
 * page is built on that state; later writes test how it follows a change. Rendering a frame with
 * grabWindow lets pending layout happen before items are read or clicked, and waitFor covers
 * animations and deferred stores. Results are read from the item tree, from the providers and from
 * the actions' log.
 */
#include <QQuickItem>

#include "app/views/proxies/proxies_fixture.h"

namespace norvane::proxies {
namespace {

constexpr char kPage[] = "ProxiesView { objectName: \"page\"; anchors.fill: parent }";

class ProxiesPageTest : public ProxiesTest {
 protected:
  QQuickItem* page() const { return root_.get(); }
  // Read from the page at each call because a change of the layout setting swaps the body; a
  // pointer kept across that change may refer to the old one.
  QQuickItem* body() const { return page()->property("layoutView").value<QQuickItem*>(); }
  QObject* tabModel() const { return body()->property("model").value<QObject*>(); }
  QQuickItem* strip() const { return find("tabStrip"); }
  // Needs the tab layout, since the strip is used without a null check.
  int stripIndex() const { return strip()->property("currentIndex").toInt(); }
  QStringList tabNames() const {
    QStringList names;
    for (QQuickItem* tab : all("tab")) names.append(tab->property("name").toString());
    return names;
  }
  QQuickItem* fab() const { return find("delayTestFab"); }
  // The shown group's page (made by a Repeater, so found in the item tree).
  QQuickItem* grid() const { return all("groupGrid").value(0); }
  // Gives an empty string when no grid exists, so a comparison fails with a readable message
  // instead of dereferencing null.
  QString gridGroup() const { return grid() ? grid()->property("groupName").toString() : QString(); }
  // Opens the menu and leaves it open, so a caller that wants the entries a second time has to
  // load the page again first.
  QStringList menuEntries() {
    click(find("menuButton"));
    QStringList labels;
    waitFor([&] { return !all("entryLabel").isEmpty(); });
    // The labels exist before the menu has come to rest; the pause lets it settle before they are
    // read.
    QTest::qWait(300);
    for (QQuickItem* label : all("entryLabel")) labels.append(label->property("text").toString());
    return labels;
  }
};

TEST_F(ProxiesPageTest, TabsFollowTheCurrentGroupAndStoreTheChosenOne) {
  RecordingActions::change([](Profile& p) { p.currentGroupName = "Auto"; });
  loadProxies(kPage, {1000, 700});
  view_->grabWindow();
  EXPECT_EQ(tabNames(), (QStringList{"Proxy", "Auto", "Balance"}));
  EXPECT_EQ(stripIndex(), 1);  // built on the current group's tab
  EXPECT_EQ(gridGroup(), "Auto");

  // Several tab changes within one frame store only the last.
  strip()->setProperty("currentIndex", 0);
  // No event loop runs between the two writes, so index 0 (Proxy) must never reach the log and
  // index 2 (Balance) must be its single entry.
  strip()->setProperty("currentIndex", 2);
  ASSERT_TRUE(waitFor([&] { return !actions_.log.empty(); }));
  // The wait above ends at the first entry; these extra milliseconds give a wrong second store the
  // time to appear.
  QTest::qWait(20);
  EXPECT_EQ(actions_.log, std::vector<std::string>{"group:Balance"});
  EXPECT_EQ(gridGroup(), "Balance");

  // A change of the current group from elsewhere leaves the strip where it is.
  RecordingActions::change([](Profile& p) { p.currentGroupName = "Proxy"; });
  // Renders a frame first, so that a strip which wrongly followed the change would have moved by
  // the time it is read.
  view_->grabWindow();
  EXPECT_EQ(stripIndex(), 2);
}

TEST_F(ProxiesPageTest, AChangedListOfGroupsRebuildsTheStripOnTheCurrentOrFirstTab) {
  loadProxies(kPage, {1000, 700});
  view_->grabWindow();
  // Balance sits at index 2 of the three tabs here; once the search has dropped Auto it sits at
  // index 1, so keeping the old index would be caught.
  RecordingActions::change([](Profile& p) { p.currentGroupName = "Balance"; });
  // A search drops "Auto": the strip is rebuilt on the current group's tab.
  appContainer().set(queryProvider(QueryTag::proxies), std::string("taipei"));
  view_->grabWindow();
  EXPECT_EQ(tabNames(), (QStringList{"Proxy", "Balance"}));
  EXPECT_EQ(stripIndex(), 1);
  // The current group no longer shown: the first tab, stored after the frame.
  actions_.log.clear();
  appContainer().set(queryProvider(QueryTag::proxies), std::string("osaka"));
  view_->grabWindow();
  EXPECT_EQ(tabNames(), QStringList{"Proxy"});
  // Balance was current and "osaka" leaves Proxy alone, so the page itself has to store a new
  // current group; the wait is for that store.
  EXPECT_TRUE(waitFor([&] { return RecordingActions::profile().currentGroupName == "Proxy"; }));
  // Nothing left: "No proxy".
  appContainer().set(queryProvider(QueryTag::proxies), std::string("nowhere"));
  view_->grabWindow();
  EXPECT_TRUE(find("proxiesEmpty")->isVisible());
  EXPECT_EQ(find("nullStatusLabel")->property("text").toString(), "No proxy");
}

TEST_F(ProxiesPageTest, TheFloatingButtonTestsTheCurrentGroupOnceAndHidesMeanwhile) {
  RecordingActions::change([](Profile& p) { p.currentGroupName = "Auto"; });
  loadProxies(kPage, {1000, 700});
  view_->grabWindow();
  click(fab());
  // This click comes while the first test is still held open by the recording actions, so it must
  // add nothing to the log.
  click(fab());
  ASSERT_EQ(actions_.log, std::vector<std::string>{"test:Tokyo 01,Seoul,@"});
  EXPECT_TRUE(waitFor([&] { return fab()->opacity() == 0; }));
  EXPECT_FALSE(fab()->isEnabled());
  // Lets the held test end, which is what brings the button back.
  actions_.release();
  // Waits for full opacity and full scale together, so the next click meets a button that has
  // finished its return.
  EXPECT_TRUE(waitFor([&] { return fab()->opacity() == 1 && fab()->scale() == 1; }));
  click(fab());
  // The log was not cleared: one entry from the first test and one from this click make two.
  EXPECT_EQ(actions_.log.size(), 2u);
}

TEST_F(ProxiesPageTest, TheGroupMenuListsTheGroupsAndChoosesOne) {
  // A side sheet beside the page; a bottom sheet in the mobile view.
  for (const int width : {1000, 400}) {
    SCOPED_TRACE(width);
    // Narrow enough for the strip to overflow.
    std::vector<Group> groups;
    for (int g = 0; g < 12; ++g)
      groups.push_back(makeGroup("Group number " + std::to_string(g), GroupType::Selector, {"n"}));
    setGroups(groups);
    // The app's view size is set apart from the window's size, so both are given the same width to
    // keep the layout choice and the real geometry in agreement.
    appContainer().set(viewSizeProvider(), ViewSize{double(width), 700});
    RecordingActions::change([](Profile& p) { p.currentGroupName = "Group number 0"; });
    loadProxies(kPage, {width, 700});
    view_->grabWindow();
    ASSERT_TRUE(find("groupMenuButton")->isVisible());
    click(find("groupMenuButton"));
    ASSERT_TRUE(waitFor([&] { return all("groupMenuEntry").size() == 12; }));
    // Lets the sheet finish its entrance, because the positions below and the click depend on
    // where the entries come to rest.
    QTest::qWait(400);
    const auto entries = all("groupMenuEntry");
    EXPECT_TRUE(entries[0]->property("isSelected").toBool());
    EXPECT_FALSE(entries[7]->property("isSelected").toBool());
    // The entries are on screen: the sheet is as high as its list allows.
    const QRectF seventh = entries[7]->mapRectToScene(QRectF(0, 0, entries[7]->width(), entries[7]->height()));
    EXPECT_GE(seventh.top(), 0);
    EXPECT_LE(seventh.bottom(), 700);
    // A collapsed entry of no height could pass both bounds above, so a minimum height is asked
    // for as well.
    EXPECT_GT(entries[7]->height(), 20);
    // A tap on an entry: the sheet closes, the tab moves there and the group
    // is stored.
    click(entries[7]);
    EXPECT_TRUE(waitFor([&] { return all("groupMenuEntry").isEmpty(); }));
    EXPECT_TRUE(waitFor([&] { return RecordingActions::profile().currentGroupName == "Group number 7"; }));
    EXPECT_TRUE(waitFor([&] { return stripIndex() == 7; }));
    EXPECT_EQ(gridGroup(), "Group number 7");

    // When the strip fits, there is no menu button.
    setGroups({makeGroup("A", GroupType::Selector, {"n"})});
    view_->grabWindow();
    EXPECT_FALSE(find("groupMenuButton")->isVisible());
  }
}

TEST_F(ProxiesPageTest, LocateScrollsTheCurrentGroupToItsNodeInUse) {
  std::vector<std::string> nodes;
  for (int n = 0; n < 60; ++n) nodes.push_back("N" + std::to_string(n));
  // Four columns put N41 in row 10, since 41 / 4 is 10 with a remainder of 1.
  setGroups({makeGroup("Big", GroupType::Selector, nodes, "N41")});
  RecordingActions::change([](Profile& p) { p.currentGroupName = "Big"; });
  loadProxies(kPage, {1000, 700});  // 4 columns
  view_->grabWindow();
  click(find("pageLocateButton"));
  // The local variable hides the method of the same name, hence the explicit this.
  QQuickItem* grid = this->grid();
  ASSERT_TRUE(grid);
  const double h = ProxiesMetrics::instance()->itemHeight(QStringLiteral("expand"));
  // Row 10: 16 + 10h + 9 × 8, as a position below the grid's top margin.
  const double expected = 16 + 10 * h + 9 * 8;
  // With a top margin of 16 the grid rests at contentY -16, so adding 16 gives the distance
  // scrolled from the top. The target is thus contentY = 10h + 72, met within half a pixel once
  // the scrolling ends.
  EXPECT_TRUE(waitFor([&] { return std::abs(grid->property("contentY").toDouble() + 16 - expected) < 0.5; }))
      << grid->property("contentY").toDouble();
}

TEST_F(ProxiesPageTest, TheLayoutSettingSwapsTheBodyAndItsButtons) {
  loadProxies(kPage, {1000, 700});
  view_->grabWindow();
  EXPECT_TRUE(find("pageLocateButton")->isVisible());
  EXPECT_TRUE(fab() && fab()->isVisible());
  ProxiesStyle style;
  style.type = ProxiesType::list;
  setStyle(style);
  view_->grabWindow();
  EXPECT_TRUE(find("proxiesList"));
  EXPECT_FALSE(find("pageLocateButton")->isVisible());
  // Asks the page which button it offers rather than searching the item tree, so the check does
  // not depend on items that happen to exist there.
  EXPECT_FALSE(page()->property("floatingActionButton").value<QQuickItem*>());
  style.type = ProxiesType::tab;
  setStyle(style);
  view_->grabWindow();
  EXPECT_TRUE(find("tabStrip"));
  EXPECT_TRUE(page()->property("floatingActionButton").value<QQuickItem*>());
}

TEST_F(ProxiesPageTest, LeavingThePageEndsTheSearch) {
  loadProxies(kPage, {1000, 700});
  QMetaObject::invokeMethod(page(), "search", Q_ARG(QString, QStringLiteral("tokyo")));
  EXPECT_EQ(appContainer().read(queryProvider(QueryTag::proxies)), "tokyo");
  // Sets the page's inner flag directly, so that leaving has a running search to end.
  page()->setProperty("_searching", true);
  appContainer().set(currentPageLabelProvider(), PageLabel::dashboard);
  // Read without a wait: the query has to be cleared in the same call that changes the page label.
  EXPECT_EQ(appContainer().read(queryProvider(QueryTag::proxies)), "");
  EXPECT_FALSE(page()->property("searching").toBool());
}

TEST_F(ProxiesPageTest, TheMenuGainsProvidersWhenTheCoreReportsThem) {
  loadProxies(kPage, {1000, 700});
  view_->grabWindow();
  EXPECT_EQ(menuEntries(), QStringList{"Settings"});
  ExternalProvider provider;
  provider.name = "sub";
  provider.type = "Proxy";
  appContainer().set(providersProvider(), std::vector<ExternalProvider>{provider});
  // Loaded anew because the first menu is still open; the provider is stored beforehand, so this
  // covers the value the page reads when it is built.
  loadProxies(kPage, {1000, 700});
  view_->grabWindow();
  EXPECT_EQ(menuEntries(), (QStringList{"Settings", "Providers"}));
}

// The menu's Settings entry opens the style sheet; each choice is stored at
// once and the page follows it.
TEST_F(ProxiesPageTest, TheSettingsEntryOpensTheStyleSheetWhoseChoicesAreStored) {
  for (const int width : {1000, 400}) {
    SCOPED_TRACE(width);
    // The first pass leaves the list style and four other choices stored; without this reset the
    // second pass would start with an icon style section and fail below.
    setStyle({});
    appContainer().set(viewSizeProvider(), ViewSize{double(width), 700});
    loadProxies(kPage, {width, 700});
    view_->grabWindow();
    click(find("menuButton"));
    ASSERT_TRUE(waitFor([&] { return !all("entryLabel").isEmpty(); }));
    QTest::qWait(300);
    QQuickItem* entry = all("entryLabel").value(0);
    ASSERT_EQ(entry->property("text").toString(), "Settings");
    click(entry);
    ASSERT_TRUE(waitFor([&] { return !all("proxiesSetting").isEmpty(); })) << "the sheet opens";
    QTest::qWait(400);
    EXPECT_TRUE(all("styleSection_iconStyle").isEmpty()) << "no icon style for the tab style";
    // The order matters: the list type comes first because the icon style section is absent under
    // the tab style, and the last choice needs it.
    const struct {
      const char* choice;
      bool (*stored)(const ProxiesStyle&);
    } choices[] = {
        {"styleChoice_type_list", [](const ProxiesStyle& s) { return s.type == ProxiesType::list; }},
        {"styleChoice_layout_tight", [](const ProxiesStyle& s) { return s.layout == ProxiesLayout::tight; }},
        {"styleChoice_sortType_delay", [](const ProxiesStyle& s) { return s.sortType == ProxiesSortType::delay; }},
        {"styleChoice_cardType_min", [](const ProxiesStyle& s) { return s.cardType == ProxyCardType::min; }},
        {"styleChoice_iconStyle_icon", [](const ProxiesStyle& s) { return s.iconStyle == ProxiesIconStyle::icon; }},
    };
    for (const auto& c : choices) {
      SCOPED_TRACE(c.choice);
      QQuickItem* card = nullptr;
      // Waits for the card, since choosing the list type adds a section to a sheet that is already
      // open.
      ASSERT_TRUE(waitFor([&] { return (card = all(c.choice).value(0)) != nullptr; }));
      click(card);
      EXPECT_TRUE(waitFor([&] { return c.stored(appContainer().read(proxiesStyleSettingProvider())); }));
      // Looks the card up again instead of using the earlier pointer, as storing a choice may
      // rebuild the sheet's items.
      EXPECT_TRUE(
          waitFor([&] { return all(c.choice).value(0) && all(c.choice).value(0)->property("isSelected").toBool(); }));
    }
    // The page behind shows the list style.
    EXPECT_TRUE(waitFor([&] { return !find("pageLocateButton")->isVisible(); }));
  }
}

}  // namespace
}  // namespace norvane::proxies
