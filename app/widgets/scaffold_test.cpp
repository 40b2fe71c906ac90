/*
 * Drives CommonScaffold from inline QML with simulated clicks and keys, then checks what the page
 * was told and what it shows. The QML handlers append what each signal brings to list properties
 * of the page, or count it, and the C++ side reads those properties back through `root_`. A test
 * loads its page before it looks up an item. Fixed waits show that nothing more arrives, while
 * waitFor covers reports that come after a delay.
 */
#include <QQuickItem>
#include <QSignalSpy>

#include "app/widgets/qml_test_fixture.h"

namespace norvane::widgets {
namespace {

// A page with search, its reported queries collected in `queries`.
constexpr char kSearchPage[] = R"(
CommonScaffold {
  property var queries: []
  property var keywordReports: []
  title: "Logs"
  searchable: true
  onSearch: query => queries = queries.concat([query])
  onKeywordsUpdate: list => keywordReports = keywordReports.concat([list.join(",")])
  Rectangle { objectName: "bodyContent"; anchors.fill: parent }
}
)";

class ScaffoldTest : public QmlTest {
 protected:
  // `queries` grows by concat on each search signal, so this is the whole history in order.
  // Comparing it with a one-entry list therefore also proves that nothing else was reported.
  QStringList queries() const { return root_->property("queries").toStringList(); }
  bool searching() const { return root_->property("searching").toBool(); }
  // Search mode and keyboard focus are both checked, since typeText afterwards relies on the field
  // having the focus.
  void enterSearch() {
    click(find("searchButton"));
    ASSERT_TRUE(searching());
    ASSERT_TRUE(find("queryField")->hasActiveFocus());
  }
};

TEST_F(ScaffoldTest, TypingReportsOnlyTheLastTextAfter150Ms) {
  load(kSearchPage);
  enterSearch();
  typeText("ab");
  // 100 ms is inside the 150 ms debounce, so "ab" must still be pending.
  QTest::qWait(100);
  EXPECT_TRUE(queries().isEmpty());
  EXPECT_TRUE(waitFor([&] { return !queries().isEmpty(); }));
  EXPECT_EQ(queries(), QStringList{"ab"});
  // 250 ms outlasts another debounce period, so a repeated report, or one for "a" alone, would
  // show up in the list by now.
  QTest::qWait(250);
  EXPECT_EQ(queries(), QStringList{"ab"});
  // Search mode keeps the query: the page is not told about the typing.
  EXPECT_TRUE(searching());
}

TEST_F(ScaffoldTest, LeavingWithinTheDebounceReportsOnlyTheClearing) {
  load(kSearchPage);
  enterSearch();
  typeText("x");
  click(find("leadingButton"));  // the back arrow
  EXPECT_FALSE(searching());
  // The wait runs past the 150 ms in which "x" would have been reported. The only entry is the
  // empty text, so leaving drops the pending query as well as clearing the field.
  QTest::qWait(250);
  EXPECT_EQ(queries(), QStringList{""});
}

TEST_F(ScaffoldTest, CloseTakesTwoPressesWhileTheFieldHoldsText) {
  load(kSearchPage);
  enterSearch();
  typeText("dns");
  click(find("clearButton"));
  EXPECT_TRUE(searching());
  EXPECT_EQ(find("queryField")->property("text").toString(), "");
  // Checked without a wait: the first press reports the empty text at once, and "dns" is not
  // reported before it.
  EXPECT_EQ(queries(), QStringList{""});
  click(find("clearButton"));
  EXPECT_FALSE(searching());
  QTest::qWait(250);
  // The second press ends the mode with the field already empty, so no second "" may follow, nor a
  // late "dns".
  EXPECT_EQ(queries(), QStringList{""});
}

TEST_F(ScaffoldTest, NoSearchButtonWithoutSearchOrAutoAdd) {
  // The button needs both conditions: the first page is not searchable, the second is but turns
  // autoAddSearch off.
  for (const char* props : {"", "searchable: true; autoAddSearch: false"}) {
    load(QByteArray("CommonScaffold { title: \"T\"; ") + props + " }");
    EXPECT_FALSE(find("searchButton")->isVisible()) << props;
  }
}

TEST_F(ScaffoldTest, ANewSearchStateEndsSearchMode) {
  load(kSearchPage);
  enterSearch();
  // Changed from outside while the search is open, without any click on the scaffold's own
  // buttons.
  root_->setProperty("autoAddSearch", false);
  EXPECT_FALSE(searching());
}

TEST_F(ScaffoldTest, EditModeCountsTheSelectionAndCloses) {
  load(R"(
CommonScaffold {
  property int exits: 0
  title: "Profiles"
  onExitEdit: exits++
}
)");
  auto* leading = find("leadingButton");
  auto* title = find("titleLabel");
  EXPECT_FALSE(leading->isVisible());
  EXPECT_EQ(title->property("text").toString(), "Profiles");
  root_->setProperty("editCount", 3);
  EXPECT_TRUE(leading->isVisible());
  EXPECT_EQ(title->property("text").toString(), "3 items have been selected");
  click(leading);
  EXPECT_EQ(root_->property("exits").toInt(), 1);
  // The page's handler only counts the exits, so the test itself sets the count back to 0 to bring
  // back the plain title and hide the button.
  root_->setProperty("editCount", 0);
  EXPECT_EQ(title->property("text").toString(), "Profiles");
  EXPECT_FALSE(leading->isVisible());
}

TEST_F(ScaffoldTest, KeywordsAreAddedOnceAndRemovedByTheirChips) {
  load(kSearchPage);
  const auto reports = [&] { return root_->property("keywordReports").toStringList(); };
  // The first build reports the empty list.
  EXPECT_TRUE(waitFor([&] { return !reports().isEmpty(); }));
  // The page joins each list with commas, so the empty list arrives as "" and counts as one
  // report.
  EXPECT_EQ(reports(), QStringList{""});
  QMetaObject::invokeMethod(root_.get(), "addKeyword", Q_ARG(QVariant, "tcp"));
  QMetaObject::invokeMethod(root_.get(), "addKeyword", Q_ARG(QVariant, "tcp"));
  QMetaObject::invokeMethod(root_.get(), "addKeyword", Q_ARG(QVariant, "dns"));
  // Waits for the final list rather than a number of reports, as the additions may be reported
  // together or one by one. last() needs a non-empty list, which the wait above has ensured.
  EXPECT_TRUE(waitFor([&] { return reports().last() == "tcp,dns"; })) << reports().join("|").toStdString();
  EXPECT_FALSE(reports().contains("tcp,tcp"));
  const int before = static_cast<int>(reports().size());
  QMetaObject::invokeMethod(root_.get(), "addKeyword", Q_ARG(QVariant, "dns"));
  // Gives a delayed report time to arrive before the count is compared.
  QTest::qWait(50);
  EXPECT_EQ(reports().size(), before);  // a present keyword changes nothing

  // Tapping the label of a delete chip does nothing; its delete mark removes it.
  auto* bar = find("keywordBar");
  ASSERT_TRUE(bar->isVisible());
  auto chips = findItems(bar, "chipLabel");
  ASSERT_EQ(chips.size(), 2);
  click(chips[0]);
  EXPECT_EQ(root_->property("keywords").toStringList(), (QStringList{"tcp", "dns"}));
  // The first delete mark belongs to "tcp", so only "dns" may remain.
  click(findItems(bar, "chipDelete")[0]);
  EXPECT_EQ(root_->property("keywords").toStringList(), QStringList{"dns"});
}

// Escape in the search field leaves the search (the field emptied and
// reported) and goes no further: the page behind never sees it.
TEST_F(ScaffoldTest, EscapeInTheSearchFieldLeavesTheSearchAndStopsThere) {
  // The outer Item counts the Escape presses that reach it. An unaccepted key goes on to the
  // parent item in Qt Quick, so a scaffold that let Escape through would raise `escapes`.
  load(R"(
Item {
  property int escapes: 0
  Keys.onEscapePressed: escapes++
  focus: true
  CommonScaffold {
    id: page
    objectName: "page"
    anchors.fill: parent
    property var queries: []
    title: "Logs"
    searchable: true
    onSearch: query => queries = queries.concat([query])
  }
}
)");
  click(find("searchButton"));
  ASSERT_TRUE(find("queryField")->hasActiveFocus());
  typeText(QStringLiteral("ab"));
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  EXPECT_FALSE(find("page")->property("searching").toBool());
  // An empty and a null QString compare equal, so the reported "" matches. Had "ab" been reported
  // first, this would fail.
  EXPECT_EQ(find("page")->property("queries").toStringList().value(0), QString());
  EXPECT_EQ(root_->property("escapes").toInt(), 0);
}

// The frame's texts, the rows' and the sheet bar's follow the text scale.
TEST_F(ScaffoldTest, EveryTextOfThePageAndItsRowsFollowsTheTextScale) {
  // One page mixes plain, dense and selected rows, headers, a card and a chip, so that a single
  // pass of the fixture's check covers their texts along with the title.
  load(R"(
PageNavigator {
  CommonScaffold {
    anchors.fill: parent
    title: "Settings"
    Column {
      width: parent.width
      ListHeader { text: "General" }
      ListItem { width: parent.width; title: "Language"; subtitle: "English" }
      ListItem { width: parent.width; title: "Dense"; dense: true; subtitle: "Below" }
      CommonSelectedListItem { width: parent.width; title: "Chosen"; isSelected: true }
      InfoHeader { width: parent.width; label: "Info" }
      SettingTextCard { text: "Option" }
      CommonChip { label: "chip" }
    }
  }
}
)",
       {500, 700});
  expectEveryTextFollowsTheTextScale();
}

}  // namespace
}  // namespace norvane::widgets
