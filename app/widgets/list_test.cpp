/*
 * Clicks list rows built from QML snippets and checks what they report to their owner and how they
 * look. Tests of delegates with an onChanged callback load a navigator page made by rowPage(),
 * whose note() appends each reported value to `changes`. Dialogs, pages and sheets open and close
 * over several event loop turns, so those tests wait for a condition before they look at the
 * result.
 */
#include <QQuickItem>
#include <QQuickWindow>

#include "app/widgets/qml_test_fixture.h"

namespace norvane::widgets {
namespace {

class ListTest : public QmlTest {
 protected:
  // The values the rows' callbacks received, as JSON ("undefined" for none).
  QStringList changes() const { return root_->property("changes").toStringList(); }
  QQuickItem* row() const { return find("row"); }
};

// A navigator page holding one row; `changes` collects what its callbacks get.
QByteArray rowPage(const QByteArray& row) {
  // JSON keeps types apart: the boolean false arrives as false, the string info as "info" with its
  // quotes. JSON.stringify(undefined) gives no string, so that case is spelled out. concat()
  // builds a new array and assigns it, which a push() in place would not do. The snippet in `row`
  // lands inside the ListItem and reaches note() through the id `page`.
  return "PageNavigator {\n  id: page\n"
         "  property var changes: []\n"
         "  function note(v) { changes = changes.concat([v === undefined ? \"undefined\" : JSON.stringify(v)]) }\n"
         "  ListItem { objectName: \"row\"; width: parent.width; title: \"Row\"\n" +
         row + "\n  }\n}\n";
}

TEST_F(ListTest, SwitchRowReportsTheNegatedValueAndKeepsShowingTheOwnersValue) {
  load(rowPage(R"(delegate: ({ kind: "switch", value: true, onChanged: v => page.note(v) }))"));
  click(find("rowTitle"));
  EXPECT_EQ(changes(), QStringList{"false"});
  auto* toggle = find("rowSwitch");
  click(toggle);
  // note() only records, so the delegate's value stays true and the second click reports false
  // again, not true. The two clicks cover both ways in: the row's title and the switch itself.
  EXPECT_EQ(changes(), (QStringList{"false", "false"}));
  EXPECT_TRUE(toggle->property("checked").toBool());
}

TEST_F(ListTest, OptionsRowReportsNothingOnDismissalAndThePickedOption) {
  load(rowPage(
      R"(delegate: ({ kind: "options", title: "Level", options: ["debug", "info"], value: "info", onChanged: v => page.note(v) }))"));
  click(row());
  // The search starts at the window's content item, since the dialog's options are not children of
  // the row.
  ASSERT_TRUE(waitFor([&] { return findItems(view_->contentItem(), "option").size() == 2; }));
  QTest::mouseClick(view_.get(), Qt::LeftButton, {}, QPoint(2, 2));  // outside the dialog
  // Waiting for one entry before reopening keeps the two reports apart: the first must come from
  // the dismissal alone.
  ASSERT_TRUE(waitFor([&] { return changes().size() == 1; }));
  EXPECT_EQ(changes(), QStringList{"undefined"});

  click(row());
  ASSERT_TRUE(waitFor([&] { return findItems(view_->contentItem(), "option").size() == 2; }));
  // Index 1 is "info", already the row's value. Picking it must still be reported, which sets it
  // apart from a dismissal's undefined.
  click(findItems(view_->contentItem(), "option")[1]);  // the current one again
  ASSERT_TRUE(waitFor([&] { return changes().size() == 2; }));
  EXPECT_EQ(changes().last(), "\"info\"");
}

TEST_F(ListTest, InputRowReportsTheSubmittedText) {
  load(rowPage(R"(delegate: ({ kind: "input", title: "Port", value: "7890", onChanged: v => page.note(v) }))"));
  click(row());
  // find() gives null until the dialog has been made, so the pointer is tested before isVisible()
  // is called on it.
  ASSERT_TRUE(waitFor([&] { return find("submitButton") && find("submitButton")->isVisible(); }));
  click(find("submitButton"));
  ASSERT_TRUE(waitFor([&] { return !changes().isEmpty(); }));
  // The text is submitted unedited and stays a string: "7890" with quotes, not the number 7890.
  EXPECT_EQ(changes(), QStringList{"\"7890\""});
}

// A 1200 wide window opens a side sheet of the delegate's maxWidth, unless forcePage asks for a
// page, which then does not grow out of the row. At 500 wide a page is opened despite maxWidth:
// 420, and it does grow out of the row.
TEST_F(ListTest, OpenRowPicksPageOrSideSheetByWidthAndForcePage) {
  struct Case {
    int width;
    const char* props;
    bool page;
    bool container;  // for a page: grown out of the row
    double sheetWidth;
  } cases[] = {
      {1200, "forcePage: true", true, false, 0},
      {1200, "maxWidth: 420", false, false, 420},
      {500, "maxWidth: 420", true, true, 0},
  };
  for (const Case& c : cases) {
    // The case's properties are spliced into the delegate object; the tail closes that object and
    // declares openedPage on the same ListItem, where the delegate finds it.
    load(
        rowPage(QByteArray(R"(delegate: ({ kind: "open", page: openedPage, onChanged: v => page.note(v), )") + c.props +
                R"( })
    property Component openedPage: Component { Rectangle { objectName: "opened"; color: "red" } })"),
        {c.width, 700});
    SCOPED_TRACE(c.props);
    click(row());
    ASSERT_TRUE(waitFor([&] { return find("opened") != nullptr; }));
    // A sheet is no route of the navigator, so the depth stays 0 for it.
    const int depth = root_->property("depth").toInt();
    EXPECT_EQ(depth, c.page ? 1 : 0);
    if (c.page) {
      auto* route = root_->property("currentRoute").value<QQuickItem*>();
      EXPECT_EQ(route->property("container").toBool(), c.container);
      QMetaObject::invokeMethod(root_.get(), "maybePop");
    } else {
      auto* sheet = find("opened")->parentItem()->parentItem();  // loader, sheet holder
      EXPECT_EQ(sheet->width(), c.sheetWidth);
      QTest::mouseClick(view_.get(), Qt::LeftButton, {}, QPoint(2, 2));  // the scrim
    }
    // Both ways of closing must report undefined exactly once. Every case loads a new page, so
    // `changes` starts empty each time.
    ASSERT_TRUE(waitFor([&] { return !changes().isEmpty(); }));
    EXPECT_EQ(changes(), QStringList{"undefined"});
  }
}

TEST_F(ListTest, RadioRowsReportThroughTheirGroupAndMayBeToggledOff) {
  load(R"(
Column {
  width: 300
  property var picked: []
  property RadioGroup radioGroup: RadioGroup { value: "rule"; onChanged: v => picked = picked.concat([String(v)]) }
  ListItem { objectName: "rule"; width: 300; title: "Rule"; delegate: ({ kind: "radio", value: "rule" }) }
  ListItem { objectName: "global"; width: 300; title: "Global"; delegate: ({ kind: "radio", value: "global" }) }
}
)");
  auto radios = findItems(root_.get(), "rowRadio");
  ASSERT_EQ(radios.size(), 2);
  EXPECT_TRUE(radios[0]->property("checked").toBool());
  EXPECT_FALSE(radios[1]->property("checked").toBool());
  click(radios[1]);
  // The handler only collects values, so the group still holds "rule" after the click on "global".
  // This click therefore hits the selected radio and toggles it off, reported as null, which
  // String() turns into "null".
  click(radios[0]);
  EXPECT_EQ(root_->property("picked").toStringList(), (QStringList{"global", "null"}));
}

TEST_F(ListTest, SectionHeaderOnlyOverRowsWithItsTopReducedInTheFirstSection) {
  load(R"(
Column {
  width: 300
  ListSection { objectName: "empty"; title: "Empty" }
  ListSection {
    objectName: "first"; title: "General"; isFirst: true
    ListItem { title: "a"; width: 300 }
    ListItem { title: "b"; width: 300 }
    ListItem { title: "c"; width: 300 }
  }
}
)");
  // A section without rows takes no height, header included.
  EXPECT_EQ(find("empty")->height(), 0);
  auto* first = find("first");
  auto headers = findItems(first, "sectionHeader");
  ASSERT_EQ(headers.size(), 1);
  EXPECT_EQ(headers[0]->property("topPadding").toDouble(), 8);
  // Dividers stand between rows only: three rows give two.
  EXPECT_EQ(findItems(first, "sectionDivider").size(), 2);
}

TEST_F(ListTest, GroupRowsRoundOnlyTheGroupsEndsAndTheDraggedCopyTakesNoTaps) {
  load(R"(
Column {
  width: 300
  spacing: 10
  property int presses: 0
  CommonInputListItem { objectName: "only"; width: 300; title: "only"; isFirst: true; isLast: true }
  CommonInputListItem { objectName: "middle"; width: 300; title: "middle" }
  CommonSelectedInputListItem { objectName: "dragged"; width: 300; title: "d"; isDecorator: true; pressAction: () => presses++ }
  CommonSelectedInputListItem { objectName: "idle"; width: 300; title: "i"; pressAction: () => presses++ }
}
)");
  const QImage frame = view_->grabWindow();
  // Tells whether a card's top left corner is square. A rounded corner leaves the pixel at (1, 1)
  // to the background, while the pixel at the middle of the top edge, 3 down, is always card;
  // equal colours mean the fill reaches the corner.
  const auto cornerIsCard = [&](const char* name) {
    QQuickItem* item = find(name);
    const QPointF corner = item->mapToScene(QPointF(1, 1));
    const QPointF inside = item->mapToScene(QPointF(item->width() / 2, 3));
    return frame.pixelColor(corner.toPoint()) == frame.pixelColor(inside.toPoint());
  };
  EXPECT_FALSE(cornerIsCard("only"));
  EXPECT_TRUE(cornerIsCard("middle"));
  EXPECT_TRUE(cornerIsCard("dragged"));
  EXPECT_TRUE(findItems(find("only"), "itemDivider").isEmpty());
  EXPECT_EQ(findItems(find("middle"), "itemDivider").size(), 1);

  // The dragged copy is clicked first, while the shared counter is still 0, so a tap it took could
  // not be mistaken for one on the idle row.
  click(find("dragged"));
  EXPECT_EQ(root_->property("presses").toInt(), 0);
  click(find("idle"));
  EXPECT_EQ(root_->property("presses").toInt(), 1);
}

}  // namespace
}  // namespace norvane::widgets
