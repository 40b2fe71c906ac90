/*
 * Loads the grid, the grid backdrop and the colour palette from QML and checks item positions
 * after a frame, line counts, and colours after mouse presses and drags. The palette tests rely on
 * a fixed geometry, a 250 × 250 item with its centre at (125, 125), so that each point pressed
 * falls in a known part: ring, gap, square or outside.
 */
#include <QQuickItem>

#include "app/widgets/qml_test_fixture.h"

namespace norvane::widgets {
namespace {

class GridItemTest : public QmlTest {
 protected:
  QRectF placed(int index) const {
    QQuickItem* item = findItems(root_.get(), "cell")[index];
    return {item->position(), item->size()};
  }
};

TEST_F(GridItemTest, ChildrenGoUnderTheShorterColumnTheLeftOneOnATie) {
  load(R"(
Grid {
  crossAxisCount: 2; mainAxisSpacing: 10; crossAxisSpacing: 10
  GridItem { objectName: "cell"; Rectangle { height: 100 } }
  GridItem { objectName: "cell"; Rectangle { height: 50 } }
  GridItem { objectName: "cell"; Rectangle { height: 40 } }
  GridItem { objectName: "cell"; Rectangle { height: 30 } }
  GridItem { objectName: "cell"; crossAxisCellCount: 5; Rectangle { height: 20 } }
}
)",
       {210, 600});
  // Grabbing the window forces a frame and with it the polish step that places the children.
  view_->grabWindow();
  // cell = (210 + 10) / 2 = 110; a child is 100 wide.
  EXPECT_EQ(placed(0), QRectF(0, 0, 100, 100));
  EXPECT_EQ(placed(1), QRectF(110, 0, 100, 50));
  // Column 1 is free from 50 + 10 = 60, column 0 only from 110.
  EXPECT_EQ(placed(2), QRectF(110, 60, 100, 40));
  // Columns end at 110 and 110: level, so the left one.
  EXPECT_EQ(placed(3), QRectF(0, 110, 100, 30));
  // Wider than the grid: all columns, under the taller one.
  EXPECT_EQ(placed(4), QRectF(0, 150, 210, 20));
  // The last child ends at 150 + 20 = 170; the spacing after it does not count.
  EXPECT_EQ(root_->implicitHeight(), 170);
  EXPECT_FALSE(root_->clip());
}

TEST_F(GridItemTest, CellCountsMakeSquareCellsAndAShortGridClips) {
  load(R"(
Item {
  Grid {
    objectName: "grid"; width: 72; height: 40; crossAxisCount: 2
    GridItem { objectName: "cell"; mainAxisCellCount: 2 }
    GridItem { objectName: "cell"; mainAxisCellCount: 1 }
    GridItem { objectName: "cell"; mainAxisCellCount: 1 }
  }
}
)");
  view_->grabWindow();
  // Without spacing a cell is 72 / 2 = 36, so two cells are 72 tall, more than the 40 the grid is
  // held at.
  EXPECT_EQ(placed(0), QRectF(0, 0, 36, 72));
  EXPECT_EQ(placed(1), QRectF(36, 0, 36, 36));
  EXPECT_EQ(placed(2), QRectF(36, 36, 36, 36));
  EXPECT_TRUE(find("grid")->clip());
}

TEST_F(GridItemTest, BackdropLinesEvery24UpToTheFarEdge) {
  struct Case {
    QSize size;
    // Lines at 0, 24 and 48 make 3 for a width of 48; at 47 the last one no longer fits.
    int down, across;
  } cases[] = {{{48, 30}, 3, 2}, {{47, 24}, 2, 2}};
  for (const Case& c : cases) {
    load("GridPainter {}", c.size);
    EXPECT_EQ(findItems(root_.get(), "gridLineDown").size(), c.down) << c.size.width();
    EXPECT_EQ(findItems(root_.get(), "gridLineAcross").size(), c.across) << c.size.height();
  }
}

class PaletteTest : public QmlTest {
 protected:
  // A 250 × 250 palette starting at `colour`.
  QQuickItem* palette(const char* colour) {
    load(QByteArray("Palette { color: \"") + colour + "\" }", {250, 250});
    return root_.get();
  }
  QColor colour() const { return root_->property("color").value<QColor>(); }
  double prop(const char* name) const { return root_->property(name).toDouble(); }
};

TEST_F(PaletteTest, PressesInTheGapOrOutsideTheRingChangeNothing) {
  palette("#80ff0000");
  const QColor before = colour();
  // The ring spans radii 105..125 from the centre (125, 125); the square's
  // half-side is (105 − 8)/√2 ≈ 68.6.
  for (QPoint p : {QPoint(125 + 90, 125), QPoint(2, 2)}) {
    // (215, 125) is 90 from the centre, between the square and the ring; (2, 2) is about 174 away,
    // past the ring. What the press hits decides the drag, so moving on to the centre must not
    // start one.
    QTest::mousePress(view_.get(), Qt::LeftButton, {}, p);
    QTest::mouseMove(view_.get(), QPoint(125, 125));
    QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, QPoint(125, 125));
    EXPECT_EQ(colour(), before) << p.x() << "," << p.y();
  }
}

TEST_F(PaletteTest, RingDragsKeepTheHueFromTheAngleAndAlphaStays) {
  palette("#80ff0000");
  QTest::mousePress(view_.get(), Qt::LeftButton, {}, QPoint(125, 125 + 115));  // bottom of the ring: 90°
  EXPECT_NEAR(prop("hue"), 90, 0.5);
  // The point lies in the square, but a drag begun on the ring still turns the hue.
  QTest::mouseMove(view_.get(), QPoint(120, 125));  // into the centre, to the left: 180°
  EXPECT_NEAR(prop("hue"), 180, 0.5);
  QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, QPoint(120, 125));
  EXPECT_EQ(colour().alpha(), 0x80);
  EXPECT_NEAR(colour().hsvHueF() * 360, 180, 1);
}

TEST_F(PaletteTest, SquareDragsPinAtTheEdgesAndATapSetsThePoint) {
  palette("#808080");
  // QColor has no hue for grey and answers −1, which must not show up here.
  EXPECT_EQ(prop("hue"), 0);  // grey starts at hue 0
  QTest::mouseClick(view_.get(), Qt::LeftButton, {}, QPoint(125, 125));
  EXPECT_NEAR(prop("saturation"), 0.5, 0.01);
  EXPECT_NEAR(prop("value"), 0.5, 0.01);
  QTest::mousePress(view_.get(), Qt::LeftButton, {}, QPoint(125, 125));
  // The square ends at about x = 194 and y = 56, so both values stop at 1.
  QTest::mouseMove(view_.get(), QPoint(249, 1));  // beyond the top-right corner
  EXPECT_EQ(prop("saturation"), 1);
  EXPECT_EQ(prop("value"), 1);
  QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, QPoint(249, 1));
  // A colour set from outside does not move the thumbs.
  root_->setProperty("color", QColor("#00ff00"));
  EXPECT_EQ(prop("saturation"), 1);
  // Green has a hue of 120, yet the hue property keeps its 0.
  EXPECT_EQ(prop("hue"), 0);
}

}  // namespace
}  // namespace norvane::widgets
