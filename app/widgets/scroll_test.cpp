/*
 * Checks that a ScrollToEndBox keeps a ListView at its end when its data changes, and lets go when
 * the user scrolls. The page binds one `items` array to both the list and the box, so setItems
 * drives the two together, and the cancel signal is counted in a property that the tests read
 * back.
 */
#include <QQuickItem>

#include "app/widgets/qml_test_fixture.h"

namespace norvane::widgets {
namespace {

// A 100-high list of 20-high rows kept at its end by a ScrollToEndBox.
constexpr char kLivePage[] = R"(
Item {
  id: page
  property alias list: view
  property alias box: follower
  property int cancels: 0
  property var items: [1, 2, 3, 4, 5, 6, 7, 8]
  property bool follow: false
  ListView {
    id: view
    width: 200; height: 100
    model: page.items
    delegate: Rectangle { width: 200; height: 20 }
    ScrollBar.vertical: CommonScrollBar {}
  }
  ScrollToEndBox {
    id: follower
    flickable: view
    dataSource: page.items
    enable: page.follow
    onCancelToEnd: page.cancels++
  }
}
)";

class ScrollTest : public QmlTest {
 protected:
  QQuickItem* list() const { return root_->property("list").value<QQuickItem*>(); }
  double offset() const { return list()->property("contentY").toDouble(); }
  // The offset at which the last row touches the bottom of the 100-high view: 15 rows of 20 give
  // 300 - 100 = 200. originY is added because a ListView may shift where its content begins.
  double end() const {
    return list()->property("contentHeight").toDouble() - 100 + list()->property("originY").toDouble();
  }
  void setItems(int count) {
    QVariantList items;
    for (int i = 1; i <= count; ++i) items << i;
    root_->setProperty("items", items);
  }
  int cancels() const { return root_->property("cancels").toInt(); }
};

TEST_F(ScrollTest, FollowsNewItemsOnlyWhileEnabled) {
  load(kLivePage);
  setItems(12);
  QTest::qWait(300);
  EXPECT_EQ(offset(), 0);

  root_->setProperty("follow", true);  // at once to the end, not the user's scroll
  // `end() > 0` keeps the wait from passing on a list that has not been laid out yet.
  EXPECT_TRUE(waitFor([&] { return offset() == end() && end() > 0; }));
  EXPECT_EQ(cancels(), 0);

  setItems(15);
  EXPECT_TRUE(waitFor([&] { return offset() == end(); }));
  EXPECT_EQ(end(), 200);
  EXPECT_EQ(cancels(), 0);
}

TEST_F(ScrollTest, TheSameItemsAgainDoNotScrollAndAUserScrollCancels) {
  load(kLivePage);
  root_->setProperty("follow", true);
  ASSERT_TRUE(waitFor([&] { return offset() == end(); }));
  list()->setProperty("contentY", 0);
  setItems(8);  // equal content in a new list
  // Leaves time for a scroll that must not come, although following is still enabled.
  QTest::qWait(300);
  EXPECT_EQ(offset(), 0);

  // A drag by the user.
  QTest::mousePress(view_.get(), Qt::LeftButton, {}, QPoint(100, 80));
  for (int y = 75; y >= 20; y -= 5) QTest::mouseMove(view_.get(), QPoint(100, y));
  QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, QPoint(100, 20));
  EXPECT_TRUE(waitFor([&] { return cancels() == 1; }));
}

}  // namespace
}  // namespace norvane::widgets
