/*
 * Drives the list input page with real mouse events in a window and checks rows, buttons and the
 * answer it gives. A navigator written in QML pushes the page and gathers its answers as JSON
 * text, which the tests read from the root item. Each test loads that navigator first and then
 * calls openPage(), which waits until the three rows are there and the page has settled.
 */
#include <QQuickItem>

#include "app/widgets/qml_test_fixture.h"

namespace norvane::widgets {
namespace {

// A navigator whose `open()` pushes a list page over [a, b, c]; `results`
// collects what the page answers.
constexpr char kListPage[] = R"(
PageNavigator {
  id: nav
  property var results: []
  function open() {
    BaseNavigator.push(nav, page, v => results = results.concat([JSON.stringify(v)]))
  }
  property Component page: Component { ListInputPage { title: "Hosts"; items: ["a", "b", "c"] } }
}
)";

class InputPageTest : public QmlTest {
 protected:
  // Searched anew on each call, so titles() reflects the rows as they are after a drag.
  QList<QQuickItem*> rows() const { return findItems(root_.get(), "inputRow"); }
  QStringList titles() const {
    QStringList out;
    for (QQuickItem* r : rows()) out << r->property("title").toString();
    return out;
  }
  QStringList results() const { return root_->property("results").toStringList(); }
  // The offset is counted from the item's centre, and the result is in scene coordinates, as the
  // mouse events need.
  QPoint centreOf(QQuickItem* item, double dx = 0) const {
    return item->mapToScene(QPointF(item->width() / 2 + dx, item->height() / 2)).toPoint();
  }
  void openPage() {
    QMetaObject::invokeMethod(root_.get(), "open");
    ASSERT_TRUE(waitFor([&] { return rows().size() == 3; }));
    // Clicks sent while the page still moves would miss positions computed from its rows.
    QTest::qWait(350);  // the page's arrival
  }
};

TEST_F(InputPageTest, BackClearsASelectionFirstThenAnswersTheList) {
  load(kListPage, {400, 600});
  openPage();
  QQuickItem* first = rows()[0];
  // Half the width less 28 from the centre is 28 pixels from the right edge: in a row 400 wide,
  // 200 + 172 = 372.
  QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centreOf(first, first->width() / 2 - 28));  // its check box
  EXPECT_TRUE(find("deleteButton")->isVisible());
  // The first back is used up by the selection: the delete button goes and no answer is given.
  QMetaObject::invokeMethod(root_.get(), "maybePop");
  QTest::qWait(100);
  EXPECT_FALSE(find("deleteButton")->isVisible());
  EXPECT_TRUE(results().isEmpty());
  // With nothing selected, the second back leaves the page and delivers the list.
  QMetaObject::invokeMethod(root_.get(), "maybePop");
  ASSERT_TRUE(waitFor([&] { return !results().isEmpty(); }));
  EXPECT_EQ(results(), QStringList{R"(["a","b","c"])"});
}

TEST_F(InputPageTest, ALongPressDragsTheFirstRowToTheEnd) {
  load(kListPage, {400, 600});
  openPage();
  const QPoint start = centreOf(rows()[0]);
  QTest::mousePress(view_.get(), Qt::LeftButton, {}, start);
  // Holds the button still long enough to count as a long press before any movement.
  QTest::qWait(650);
  // Moves in steps of 10 pixels, so the drag sees a path rather than one jump.
  for (int y = start.y(); y <= centreOf(rows()[2]).y(); y += 10) QTest::mouseMove(view_.get(), QPoint(start.x(), y));
  QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, centreOf(rows()[2]));
  EXPECT_TRUE(waitFor([&] { return titles() == QStringList({"b", "c", "a"}); })) << titles().join(",").toStdString();
  EXPECT_TRUE(find("resetButton")->isVisible());
}

TEST_F(InputPageTest, AddingAnExistingTextIsRefused) {
  load(kListPage, {400, 600});
  openPage();
  QQuickItem* add = find("addOrSelectAllButton");
  QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centreOf(add));
  // The field does not exist until the dialog opens, so it is looked up before its visibility is
  // read.
  ASSERT_TRUE(waitFor([&] { return find("valueField") && find("valueField")->isVisible(); }));
  find("valueField")->findChild<QQuickItem*>("input")->setProperty("text", "a");
  click(find("confirmButton"));
  auto* error = find("valueField")->findChild<QQuickItem*>("errorText");
  EXPECT_EQ(error->property("text").toString(), "Current Value already exists");
  // The refused text must not have reached the list behind the dialog.
  EXPECT_EQ(titles(), (QStringList{"a", "b", "c"}));
}

}  // namespace
}  // namespace norvane::widgets
