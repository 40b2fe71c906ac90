/*
 * Checks the scroll rules at two levels. Tables of inputs and expected answers go straight to the
 * plain functions, and then a real Flickable with NextClampingScrollPhysics is dragged, or has its
 * content shrunk, to see the same rules at work on screen.
 */
#include "app/widgets/scroll_physics.h"

#include <gtest/gtest.h>

#include <QQuickItem>
#include <tuple>
#include <vector>

#include "app/widgets/qml_test_fixture.h"

namespace norvane::widgets {
namespace {

TEST(ScrollBehavior, EveryPointerDragsAndDesktopVerticalViewsGetTheScrollBar) {
  using D = QInputDevice::DeviceType;
  using P = QPointingDevice::PointerType;
  const std::vector<std::tuple<D, P, bool>> drags = {
      {D::Mouse, P::Generic, true},     {D::TouchScreen, P::Finger, true}, {D::TouchPad, P::Finger, true},
      {D::Stylus, P::Pen, true},        {D::Stylus, P::Eraser, true},      {D::Unknown, P::Unknown, true},
      {D::Keyboard, P::Unknown, false},
  };
  // The keyboard row shares its pointer type with the accepted unknown device, so it is the device
  // that gets it refused.
  for (const auto& [device, pointer, accepted] : drags) {
    EXPECT_EQ(dragScrollAccepted(device, pointer), accepted) << int(device) << " " << int(pointer);
  }
  const std::vector<std::tuple<Qt::Orientation, QString, bool>> bars = {
      {Qt::Vertical, "debian", true},    {Qt::Vertical, "macos", true},    {Qt::Vertical, "windows", true},
      {Qt::Horizontal, "debian", false}, {Qt::Vertical, "android", false}, {Qt::Vertical, "ios", false},
      {Qt::Vertical, "fuchsia", false},
  };
  for (const auto& [orientation, system, wrapped] : bars) {
    EXPECT_EQ(wrapsWithScrollBar(orientation, system), wrapped) << system.toStdString() << " " << int(orientation);
  }
}

TEST(ClampingBallistic, SnapsFromBeyondAnEndGlidesInsideStopsAtEnds) {
  using K = Ballistic::Kind;
  // The same range with the offset inside it and exactly on each end. At an end the sign of the
  // velocity decides: outwards nothing moves, inwards the view glides.
  const ScrollMetrics mid{100, 0, 500}, top{0, 0, 500}, bottom{500, 0, 500};
  const struct {
    ScrollMetrics m;
    double velocity;
    Ballistic expected;
  } cases[] = {
      {{560, 0, 500}, 0, {K::snap, 500}},    // beyond the end: straight to it
      {{560, 0, 500}, 900, {K::snap, 500}},  // whatever the release speed
      {{-40, 0, 500}, -900, {K::snap, 0}},   // before the start
      {mid, 49, {}},                         // below the tolerance
      {mid, -49, {}},
      {mid, 50, {K::friction, 100}},  // at the tolerance: glides
      {mid, -800, {K::friction, 100}},
      {bottom, 800, {}},                   // at the end, further on
      {bottom, -800, {K::friction, 500}},  // at the end, back
      {top, -800, {}},                     // at the start, further back
      {top, 800, {K::friction, 0}},
  };
  // The comparison covers `target` as well as `kind`, so an expected `{}` also demands a target of
  // 0, and a glide must carry its starting offset.
  for (const auto& c : cases)
    EXPECT_EQ(clampingBallistic(c.m, c.velocity), c.expected) << c.m.pixels << " " << c.velocity;
}

class ClampingScrollTest : public QmlTest {};

// A 100-high view of 400 of content (its end at 300) under clamping physics.
constexpr char kClampedList[] = R"(
Item {
  property alias list: view
  property real extent: 400
  Flickable {
    id: view
    width: 200; height: 100
    contentHeight: parent.extent
    Rectangle { width: 200; height: parent.parent.extent; color: "grey" }
  }
  NextClampingScrollPhysics { flickable: view }
}
)";

TEST_F(ClampingScrollTest, AFlingEndsAtTheEdgeWithoutOvershoot) {
  // The window has the size of the view, so the pointer positions below are also positions in the
  // list.
  load(kClampedList, {200, 100});
  auto* list = root_->property("list").value<QQuickItem*>();
  // The greatest offset seen during the drag and the glide. Looking at the final offset alone
  // would miss an overshoot that had already been undone.
  double most = 0;
  QTest::mousePress(view_.get(), Qt::LeftButton, {}, QPoint(100, 90));
  // The pointer travels at most 85 pixels from press to release, far short of the end at 300, so
  // the rest of the way must come from the glide.
  for (int y = 80; y >= 10; y -= 10) {
    QTest::mouseMove(view_.get(), QPoint(100, y), 5);
    most = std::max(most, list->property("contentY").toDouble());
  }
  QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, QPoint(100, 5), 5);
  ASSERT_TRUE(waitFor(
      [&] {
        // Sampled on each poll until the view reports that it has stopped.
        most = std::max(most, list->property("contentY").toDouble());
        return !list->property("moving").toBool();
      },
      5000));
  EXPECT_LE(most, 300.0);
  EXPECT_EQ(list->property("contentY").toDouble(), 300.0);
}

TEST_F(ClampingScrollTest, ContentShrinkingUnderTheViewSnapsToTheEndAtOnce) {
  load(kClampedList, {200, 100});
  auto* list = root_->property("list").value<QQuickItem*>();
  // 300 is the end for 400 of content in a 100-high view. With 200 of content the end is 200 - 100
  // = 100, which leaves the offset 200 beyond it.
  list->setProperty("contentY", 300);
  root_->setProperty("extent", 200);  // the end is now at 100
  QTest::qWait(20);                   // one turn of the loop, far less than any rebound animation
  EXPECT_EQ(list->property("contentY").toDouble(), 100.0);
  EXPECT_FALSE(list->property("moving").toBool());
}

}  // namespace
}  // namespace norvane::widgets
