/*
 * Loads a CommonTabBar into a view, drives it with synthetic mouse events and checks two things
 * separately: what it reports through `changed`, and where its thumb comes to rest. The test page
 * only records the reports and does not write them back to `value`, so a test plays the owner by
 * setting `value` itself.
 */
#include <QQuickItem>

#include "app/widgets/qml_test_fixture.h"

namespace norvane::widgets {
namespace {

// A bar `width` wide with three modes; `picked` collects `changed`.
QByteArray tabBarPage(const char* extra = "", int width = 300) {
  return QByteArray("CommonTabBar {\n  property var picked: []\n  width: ") + QByteArray::number(width) +
         "\n  value: \"rule\"\n"
         "  segments: [{ value: \"rule\", label: \"Rule\" }, { value: \"global\", label: \"Global\" },"
         " { value: \"direct\", label: \"Direct\" }]\n"
         "  onChanged: v => picked = picked.concat([v])\n" +
         extra + "\n}\n";
}

class TabBarTest : public QmlTest {
 protected:
  QStringList picked() const { return root_->property("picked").toStringList(); }
  QQuickItem* thumb() const { return find("tabThumb"); }
  QList<QQuickItem*> segments() const { return findItems(root_.get(), "tabSegment"); }
  QPoint centreOf(int index) const {
    QQuickItem* s = segments()[index];
    return s->mapToScene(QPointF(s->width() / 2, s->height() / 2)).toPoint();
  }
  // Waits until the thumb rests under segment `index`.
  bool thumbRestsOn(int index) {
    // At rest the thumb starts 1 to the left of its segment, hence the offset.
    return waitFor([&] { return std::abs(thumb()->x() - (segments()[index]->x() - 1)) < 0.01; });
  }
};

TEST_F(TabBarTest, TwoSegmentsShareTheWidthLessTheSeparator) {
  load(R"(CommonTabBar { value: 1; segments: [{ value: 1, label: "A" }, { value: 2, label: "B" }] })", {200, 100});
  // Grabbing renders a frame, which makes the items finish their layout before their geometry is
  // read.
  view_->grabWindow();
  const auto s = segments();
  ASSERT_EQ(s.size(), 2);
  EXPECT_DOUBLE_EQ(s[0]->width(), 99.5);
  // The second segment starts after the first one's 99.5 and the separator's 1.
  EXPECT_DOUBLE_EQ(s[1]->x(), 100.5);
  EXPECT_GE(s[0]->height(), 28);
}

TEST_F(TabBarTest, TapReportsOtherSegmentsAndTheThumbWaitsForTheOwner) {
  load(tabBarPage());
  ASSERT_TRUE(thumbRestsOn(0));
  QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centreOf(0));
  EXPECT_TRUE(picked().isEmpty());
  QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centreOf(2));
  EXPECT_EQ(picked(), QStringList{"direct"});
  // The thumb is on segment 0 already, so the next check would pass at once; the pause gives a
  // thumb that wrongly follows the tap time to leave.
  QTest::qWait(100);
  EXPECT_TRUE(thumbRestsOn(0));
  root_->setProperty("value", "direct");
  EXPECT_TRUE(thumbRestsOn(2));
}

TEST_F(TabBarTest, DraggingTheThumbShrinksItAndSelectsWhereItIsReleased) {
  load(tabBarPage());
  ASSERT_TRUE(thumbRestsOn(0));
  const double fullHeight = thumb()->height();
  QTest::mousePress(view_.get(), Qt::LeftButton, {}, centreOf(0));
  QTest::mouseMove(view_.get(), centreOf(1));
  // Longer than the roughly 412 ms ThumbSpring needs to come within 0.1 % of its target.
  QTest::qWait(450);
  EXPECT_NEAR(thumb()->height(), fullHeight * 0.95, 0.05);
  // Beyond the last segment the thumb stays on it.
  QTest::mouseMove(view_.get(), QPoint(390, centreOf(2).y()));
  QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, QPoint(390, centreOf(2).y()));
  EXPECT_EQ(picked(), QStringList{"direct"});
  // Unlike after a tap, the thumb is expected under the new segment although the page has not
  // changed `value`.
  EXPECT_TRUE(thumbRestsOn(2));
  EXPECT_TRUE(waitFor([&] { return thumb()->height() == fullHeight; }));
}

TEST_F(TabBarTest, APressThatWandersFarFromTheBarSelectsNothing) {
  load(tabBarPage(), {300, 300});
  const QPoint start = centreOf(1);
  // The press lands on segment 1 while the thumb is under segment 0, so this drags from a segment
  // and not the thumb, and the distance limit applies.
  const auto dragTo = [&](QPoint end) {
    QTest::mousePress(view_.get(), Qt::LeftButton, {}, start);
    QTest::mouseMove(view_.get(), start + QPoint(6, 0));  // sideways: a drag
    QTest::mouseMove(view_.get(), end);
    QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, end);
  };
  dragTo(start + QPoint(6, 120));
  EXPECT_TRUE(picked().isEmpty());
  // A press that moves away without a drag is no tap either.
  QTest::mousePress(view_.get(), Qt::LeftButton, {}, start);
  QTest::mouseMove(view_.get(), start + QPoint(0, 30));
  QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, start + QPoint(0, 30));
  EXPECT_TRUE(picked().isEmpty());

  // Released within the reach, the pressed segment is selected.
  dragTo(start + QPoint(6, 40));
  EXPECT_EQ(picked(), QStringList{"global"});
}

TEST_F(TabBarTest, RightToLeftPutsTheFirstEntryRightmost) {
  load(tabBarPage("LayoutMirroring.enabled: true"));
  const auto s = segments();
  EXPECT_GT(s[0]->x(), s[2]->x());
  // Mirrored, the last entry lies at the left end, so a click at x = 5 must report "direct" and
  // not "rule".
  QTest::mouseClick(view_.get(), Qt::LeftButton, {}, QPoint(5, centreOf(0).y()));  // the left end
  EXPECT_EQ(picked(), QStringList{"direct"});
}

TEST_F(TabBarTest, NoThumbWithoutAValue) {
  // With no `value` set there is no segment to mark; the thumb item still exists and can be found,
  // but must be hidden.
  load(R"(CommonTabBar { width: 200; segments: [{ value: 1, label: "A" }, { value: 2, label: "B" }] })");
  EXPECT_FALSE(thumb()->isVisible());
}

}  // namespace
}  // namespace norvane::widgets
