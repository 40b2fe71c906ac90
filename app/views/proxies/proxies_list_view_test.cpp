#include <QQuickItem>

#include "app/views/proxies/proxies_fixture.h"
#include "app/views/proxies/proxies_models.h"

namespace norvane::proxies {
namespace {

constexpr char kList[] = "ProxiesListView { objectName: \"listView\"; anchors.fill: parent }";

class ProxiesListViewTest : public ProxiesTest {
 protected:
  void SetUp() override {
    ProxiesTest::SetUp();
    ProxiesStyle style;
    style.type = ProxiesType::list;
    setStyle(style);
  }
  // The loaded view is the root item.
  QObject* model() const { return root_->property("model").value<QObject*>(); }
  QQuickItem* flick() const { return find("proxiesList"); }
  double contentY() const { return flick()->property("contentY").toDouble(); }
  void scrollTo(double y) {
    flick()->setProperty("contentY", y);
    view_->grabWindow();
  }
  double headerHeight() const { return ProxiesMetrics::instance()->listHeaderHeight(); }
  double cardHeight() const { return ProxiesMetrics::instance()->itemHeight(QStringLiteral("expand")); }
  QStringList headerNames(const char* name = "groupHeader") const {
    QStringList names;
    for (QQuickItem* header : all(name)) names.append(header->property("groupName").toString());
    return names;
  }
  QString pinnedName() const {
    QQuickItem* pinned = find("pinnedHeader");
    if (!pinned || !pinned->isVisible()) return {};
    return model()->property("pinnedName").toString();
  }
  // Waits until the headers have entered (they grow in when first shown).
  void settle() {
    QTest::qWait(1);
    waitFor([&] {
      for (QQuickItem* header : all("groupHeader"))
        if (header->scale() != 1 || header->opacity() != 1) return false;
      return true;
    });
    view_->grabWindow();
  }
  QQuickItem* headerOf(const QString& group, const char* child) const {
    for (QQuickItem* header : all("groupHeader"))
      if (header->property("groupName").toString() == group) {
        for (QQuickItem* item : findItems(header, QString::fromLatin1(child))) return item;
      }
    return nullptr;
  }
};

TEST_F(ProxiesListViewTest, ClosedGroupsShowOnlyTheirHeaders) {
  loadProxies(kList);
  view_->grabWindow();
  EXPECT_EQ(headerNames(), (QStringList{"Proxy", "Auto", "Balance"}));
  EXPECT_TRUE(all("proxyCard").isEmpty());
  // A closed header offers neither locate nor test.
  EXPECT_FALSE(headerOf("Proxy", "locateButton"));
  EXPECT_FALSE(headerOf("Proxy", "groupTestButton"));
  // The line under the name: the type and the node in use.
  auto subtitle = [&](const QString& group) { return headerOf(group, "groupSubtitle")->property("text").toString(); };
  EXPECT_EQ(subtitle("Proxy"), QString::fromUtf8("Selector · Osaka"));
  EXPECT_EQ(subtitle("Balance"), "LoadBalance");  // no node in use
}

TEST_F(ProxiesListViewTest, OpeningAGroupStoresItAndShowsItsNodesInRows) {
  // Two columns at this width (the page's count follows the view size).
  appContainer().set(viewSizeProvider(), ViewSize{400, 800});
  loadProxies(kList, {400, 800});
  settle();
  click(headerOf("Proxy", "expandButton"));
  EXPECT_EQ(actions_.log, std::vector<std::string>{"unfold:Proxy,"});
  ASSERT_TRUE(waitFor([&] { return all("proxyCard").size() == 5; }));
  settle();
  const auto cards = all("proxyCard");
  ASSERT_EQ(cards.size(), 5);
  EXPECT_DOUBLE_EQ(cards[0]->height(), cardHeight());
  // The header offsets: the second group lies below 3 rows of cards.
  const auto offsets = static_cast<ProxiesListModel*>(model())->headerOffsets();
  ASSERT_EQ(offsets.size(), 3u);
  EXPECT_DOUBLE_EQ(offsets[1], headerHeight() + 3 * cardHeight() + 32);
  // Locate and test show on an open header; test runs the group's nodes once.
  ASSERT_TRUE(headerOf("Proxy", "groupTestButton"));
  click(headerOf("Proxy", "groupTestButton"));
  click(headerOf("Proxy", "groupTestButton"));
  EXPECT_EQ(actions_.log.back(), "test:Tokyo 01,Tokyo 02,Osaka,Seoul,Taipei,@");
  EXPECT_EQ(actions_.testsRunning, 1);
  actions_.release();
  ASSERT_TRUE(waitFor([&] { return actions_.testsRunning == 0; }));
  click(headerOf("Proxy", "groupTestButton"));
  EXPECT_EQ(actions_.testsRunning, 1);
}

TEST_F(ProxiesListViewTest, TheHeaderUnderTheTopEdgeIsPinned) {
  std::vector<Group> groups;
  for (int g = 0; g < 6; ++g) {
    std::vector<std::string> nodes;
    for (int n = 0; n < 8; ++n) nodes.push_back("G" + std::to_string(g) + "-" + std::to_string(n));
    groups.push_back(makeGroup("G" + std::to_string(g), GroupType::Selector, nodes));
  }
  setGroups(groups);
  RecordingActions::change([](Profile& p) { p.unfoldSet = {"G0", "G1", "G2", "G3", "G4", "G5"}; });
  appContainer().set(viewSizeProvider(), ViewSize{400, 600});
  loadProxies(kList);
  ASSERT_TRUE(waitFor([&] { return pinnedName() == "G0"; }));
  const auto offsets = static_cast<ProxiesListModel*>(model())->headerOffsets();
  scrollTo(offsets[2] + 10);
  EXPECT_EQ(pinnedName(), "G2");
  EXPECT_EQ(model()->property("pinnedOffset").toDouble(), 0);
  // Within header height + 8 before the next header, the pinned one is pushed up.
  scrollTo(offsets[3] - 10);
  EXPECT_EQ(pinnedName(), "G2");
  EXPECT_DOUBLE_EQ(model()->property("pinnedOffset").toDouble(), headerHeight() + 8 - 10);
  EXPECT_DOUBLE_EQ(find("pinnedHeader")->y(), -(headerHeight() + 8 - 10));
  // Pulled past the top: nothing is pinned.
  scrollTo(-30);
  EXPECT_EQ(pinnedName(), "");

  // The pinned header closes its group: first the list jumps to the group's
  // header, then the group closes.
  scrollTo(offsets[2] + 200);
  ASSERT_EQ(pinnedName(), "G2");
  QQuickItem* pinnedExpand = findItems(find("pinnedHeader"), "expandButton").front();
  click(pinnedExpand);
  EXPECT_NEAR(contentY(), offsets[2], 0.5);
  EXPECT_EQ(actions_.log.back(), "unfold:G0,G1,G3,G4,G5,");
}

TEST_F(ProxiesListViewTest, APinnedGroupASearchRemovedGivesWayToTheFirstGroup) {
  std::vector<Group> groups;
  for (int g = 0; g < 4; ++g) {
    std::vector<std::string> nodes;
    for (int n = 0; n < 8; ++n) nodes.push_back("G" + std::to_string(g) + "-" + std::to_string(n));
    groups.push_back(makeGroup("G" + std::to_string(g), GroupType::Selector, nodes));
  }
  setGroups(groups);
  RecordingActions::change([](Profile& p) { p.unfoldSet = {"G0", "G1", "G2", "G3"}; });
  appContainer().set(viewSizeProvider(), ViewSize{400, 600});
  loadProxies(kList);
  view_->grabWindow();
  const auto offsets = static_cast<ProxiesListModel*>(model())->headerOffsets();
  scrollTo(offsets[3] + 10);
  ASSERT_EQ(pinnedName(), "G3");
  // Only G1 keeps nodes: until the list scrolls again, the first group shown
  // is pinned.
  appContainer().set(queryProvider(QueryTag::proxies), std::string("g1-"));
  EXPECT_TRUE(waitFor([&] { return pinnedName() == "G1"; })) << pinnedName().toStdString();
}

TEST_F(ProxiesListViewTest, LocateScrollsToTheRowOfTheNodeInUse) {
  std::vector<std::string> nodes;
  for (int n = 0; n < 40; ++n) nodes.push_back("N" + std::to_string(n));
  setGroups({makeGroup("Big", GroupType::Selector, nodes, "N13"), makeGroup("Other", GroupType::Selector, {"x"})});
  RecordingActions::change([](Profile& p) { p.unfoldSet = {"Big"}; });
  appContainer().set(viewSizeProvider(), ViewSize{400, 600});  // 2 columns
  loadProxies(kList);
  settle();
  click(headerOf("Big", "locateButton"));
  // Row 6 of the first group: header offset 0 + 8 + 6h + 5 × 8.
  const double expected = 8 + 6 * cardHeight() + 5 * 8;
  EXPECT_TRUE(waitFor([&] { return std::abs(contentY() - expected) < 0.5; })) << contentY() << " vs " << expected;
}

TEST_F(ProxiesListViewTest, OpeningAHeaderBelowTheViewBringsItIntoView) {
  std::vector<std::string> nodes;
  for (int n = 0; n < 12; ++n) nodes.push_back("N" + std::to_string(n));
  setGroups({makeGroup("A", GroupType::Selector, nodes), makeGroup("B", GroupType::Selector, nodes),
             makeGroup("C", GroupType::Selector, nodes)});
  RecordingActions::change([](Profile& p) { p.unfoldSet = {"A"}; });
  appContainer().set(viewSizeProvider(), ViewSize{400, 600});
  loadProxies(kList);
  view_->grabWindow();
  auto* list = static_cast<ProxiesListModel*>(model());
  const double v = flick()->height();
  const double top = list->headerOffsets()[1];
  // Leave B's header crossing the bottom edge, its middle (the expand
  // button) still in view.
  scrollTo(top + 16 + headerHeight() * 0.6 - v);
  const double p = contentY();
  const double bottom = top + headerHeight();
  ASSERT_GE(std::abs(bottom - p), std::abs(p + v - top));
  settle();
  click(headerOf("B", "expandButton"));
  EXPECT_NEAR(contentY(), bottom - v + 24, 0.5);
  EXPECT_EQ(actions_.log.back(), "unfold:A,B,");
}

TEST_F(ProxiesListViewTest, TheViewportIsMadeAtOnceAndTheScreensAroundItAStepAtATime) {
  std::vector<Group> groups;
  for (int g = 0; g < 3; ++g) {
    std::vector<std::string> nodes;
    for (int n = 0; n < 60; ++n) nodes.push_back("G" + std::to_string(g) + "-" + std::to_string(n));
    groups.push_back(makeGroup("G" + std::to_string(g), GroupType::Selector, nodes));
  }
  setGroups(groups);
  RecordingActions::change([](Profile& p) { p.unfoldSet = {"G0", "G1", "G2"}; });
  appContainer().set(viewSizeProvider(), ViewSize{400, 600});  // 2 columns
  loadProxies(kList);
  auto* list = static_cast<ProxiesListModel*>(model());
  ASSERT_TRUE(waitFor([&] { return !list->property("filling").toBool(); }));
  // The entries the view holds, as [top, bottom) spans of the content.
  const auto held = [&] {
    std::vector<std::pair<double, double>> spans;
    for (int i = 0; i < list->rowCount(); ++i) {
      const double top = list->data(list->index(i), ProxiesListModel::ItemYRole).toDouble();
      spans.emplace_back(top, top + list->data(list->index(i), ProxiesListModel::ItemHeightRole).toDouble());
    }
    return spans;
  };
  const double v = flick()->height();
  // A jump far down: what the viewport shows is there at once, with at most
  // one entry beyond it; a screen below and half a screen above follow step
  // by step (a gap of 8 may lie at either end).
  const double y = list->headerOffsets()[2] - 300;
  flick()->setProperty("contentY", y);
  const double top = y - 16;
  const auto spans = held();
  ASSERT_FALSE(spans.empty());
  const auto inView =
      std::count_if(spans.begin(), spans.end(), [&](const auto& s) { return s.second > top && s.first < top + v; });
  EXPECT_LE(static_cast<std::ptrdiff_t>(spans.size()), inView + 1);
  EXPECT_LE(spans.front().first, top);
  EXPECT_GE(spans.back().second, top + v);
  EXPECT_TRUE(list->property("filling").toBool());
  ASSERT_TRUE(waitFor([&] { return !list->property("filling").toBool(); }));
  EXPECT_LE(held().front().first, top - v / 2 + 8);
  EXPECT_GT(held().front().first, top - v);
  EXPECT_GE(held().back().second, top + 2 * v - 8);
  // Scrolling up turns the full screen ahead upwards.
  flick()->setProperty("contentY", y - 40);
  ASSERT_TRUE(waitFor([&] { return !list->property("filling").toBool(); }));
  EXPECT_LE(held().front().first, top - 40 - v + 8);
  EXPECT_LT(held().back().second, top - 40 + 2 * v);
  // Every entry of the filled window is a delegate in the view.
  EXPECT_EQ(all("proxyCard").size() + all("groupHeader").size(), list->rowCount());
}

TEST_F(ProxiesListViewTest, ASearchNarrowsGroupsAndNodesAndAnEmptyResultSaysSo) {
  RecordingActions::change([](Profile& p) { p.unfoldSet = {"Proxy", "Auto", "Balance"}; });
  loadProxies(kList);
  // Items leave the list when the event loop deletes them.
  const auto shows = [&](const QStringList& headers, qsizetype cards) {
    return waitFor([&] { return headerNames() == headers && all("proxyCard").size() == cards; });
  };
  appContainer().set(queryProvider(QueryTag::proxies), std::string("tokyo"));
  // Two in Proxy, one in Auto, one in Balance.
  EXPECT_TRUE(shows({"Proxy", "Auto", "Balance"}, 4)) << headerNames().join(",").toStdString();
  appContainer().set(queryProvider(QueryTag::proxies), std::string("osaka"));
  EXPECT_TRUE(shows({"Proxy"}, 1)) << headerNames().join(",").toStdString();
  appContainer().set(queryProvider(QueryTag::proxies), std::string("nowhere"));
  EXPECT_TRUE(shows({}, 0));
  ASSERT_TRUE(find("proxiesEmpty")->isVisible());
  EXPECT_EQ(find("nullStatusLabel")->property("text").toString(), "No proxy");
}

}  // namespace
}  // namespace norvane::proxies
