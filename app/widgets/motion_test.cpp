/*
 * Checks the kit's animated components while they run in a real window, by sampling their
 * properties over time. Where an end state matters the tests poll with waitFor(), and fixed waits
 * serve to look at a moment in the middle. Reduced motion lives in the process-wide Kit instance,
 * so whoever turns it on must see that it is off again for the next test.
 */
#include <QQuickItem>

#include "app/theme/theme.h"
#include "app/widgets/kit.h"
#include "app/widgets/qml_test_fixture.h"

namespace norvane::widgets {
namespace {

class MotionTest : public QmlTest {
 protected:
  // The Kit instance outlives each test; left on, reduced motion would make motionDuration()
  // return 0 in later tests, and their half-way checks would fail.
  void TearDown() override {
    QmlTest::TearDown();
    Kit::instance()->setReducedMotion(false);
  }
};

TEST(MotionDuration, ZeroOnlyWhileReducedMotionIsAskedFor) {
  Kit* kit = Kit::instance();
  EXPECT_EQ(kit->motionDuration(300), 300);
  kit->setReducedMotion(true);
  EXPECT_EQ(kit->motionDuration(300), 0);
  // This test does not use the MotionTest fixture, so it has to reset the flag itself.
  kit->setReducedMotion(false);
}

TEST_F(MotionTest, AnExpandIconMadeExpandedPointsUpAtOnceAndTurnsOnChange) {
  load(R"(CommonExpandIcon { expanded: true })");
  EXPECT_EQ(root_->rotation(), 180);
  root_->setProperty("expanded", false);
  // An angle strictly between 180 and 0 after 80 ms shows that the icon is turning and did not
  // jump.
  QTest::qWait(80);
  EXPECT_GT(root_->rotation(), 0);
  EXPECT_LT(root_->rotation(), 180);
  EXPECT_TRUE(waitFor([&] { return root_->rotation() == 0; }));
}

// %1 takes the state the slide is made with. The different heights, 40 and 80, tell which child
// sets the implicit height, and 400 ms leave room for a sample taken about 100 ms in.
constexpr char kCrossSlide[] = R"(
AnimatedCrossSlide {
  width: 100
  duration: 400
  crossSlideState: "%1"
  firstChild: Rectangle { objectName: "first"; width: 100; implicitHeight: 40 }
  secondChild: Rectangle { objectName: "second"; width: 100; implicitHeight: 80 }
}
)";

TEST_F(MotionTest, ACrossSlideMadeOnItsSecondChildShowsItAtOnce) {
  load(QByteArray(kCrossSlide).replace("%1", "showSecond"));
  EXPECT_EQ(find("second")->x(), 0);
  EXPECT_EQ(find("second")->opacity(), 1);
  EXPECT_EQ(find("first")->opacity(), 0);
  // Opacity alone would leave the unseen child open to clicks and keys; a disabled item gets
  // neither.
  EXPECT_FALSE(find("first")->isEnabled());
  EXPECT_EQ(root_->implicitHeight(), 80);
}

TEST_F(MotionTest, ACrossSlideReversedMidwayReturnsFromWhereItIs) {
  load(QByteArray(kCrossSlide).replace("%1", "showFirst"));
  const auto progress = [&] { return root_->property("progress").toDouble(); };
  // A loaded machine can stall the event loop past the whole slide; such a
  // run shows nothing about reversing, so the slide is tried again.
  double midway = 0, reversed = 0;
  // An attempt counts once the slide was caught before its end and its first changed value after
  // the reversal is still above 0. For example, 0.4 followed by 0.37 ends the loop. If no attempt
  // gets there, the checks below fail on the last values.
  for (int attempt = 0; attempt < 4; ++attempt) {
    root_->setProperty("crossSlideState", "showSecond");
    ASSERT_TRUE(waitFor([&] { return progress() > 0; }));
    QTest::qWait(100);
    midway = progress();
    if (midway < 1) {
      root_->setProperty("crossSlideState", "showFirst");
      ASSERT_TRUE(waitFor([&] { return progress() != midway; }));
      reversed = progress();
      if (reversed > 0) break;
    }
    root_->setProperty("crossSlideState", "showFirst");
    // The next attempt waits for progress above 0, so it must start from a slide that is fully
    // back.
    ASSERT_TRUE(waitFor([&] { return progress() == 0; }));
  }
  EXPECT_GT(midway, 0);
  EXPECT_LT(midway, 1);
  // A reversal that first jumped to the far end would give a value above midway, and one that
  // snapped back would give 0.
  EXPECT_LT(reversed, midway);
  EXPECT_GT(reversed, 0);
  EXPECT_TRUE(waitFor([&] { return find("first")->x() == 0 && find("first")->opacity() == 1; }));
}

TEST_F(MotionTest, ReducedMotionSkipsTheAnimations) {
  Kit::instance()->setReducedMotion(true);
  load(QByteArray(kCrossSlide).replace("%1", "showFirst"));
  root_->setProperty("crossSlideState", "showSecond");
  // 20 ms is far less than the slide's 400 ms, so the second child can only be in place if the
  // animation was skipped.
  QTest::qWait(20);
  EXPECT_EQ(find("second")->x(), 0);
}

TEST_F(MotionTest, ALongPressShrinksTheContentAndReportsOnce) {
  load(R"(
EffectGestureDetector {
  property int presses: 0
  onLongPressed: presses++
  Rectangle { objectName: "content"; width: 100; height: 100 }
}
)");
  // The button stays down while waitFor() runs the event loop, which lets the long press time out.
  QTest::mousePress(view_.get(), Qt::LeftButton, {}, QPoint(50, 50));
  ASSERT_TRUE(waitFor([&] { return root_->property("presses").toInt() == 1; }));
  EXPECT_TRUE(waitFor([&] { return find("content")->parentItem()->scale() == 0.95; }));
  QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, QPoint(50, 50));
  EXPECT_TRUE(waitFor([&] { return find("content")->parentItem()->scale() == 1; }));
  // Checked again after the release, which must not count as a second press.
  EXPECT_EQ(root_->property("presses").toInt(), 1);
}

TEST_F(MotionTest, AFadeThroughSwapsTheContentAndDropsTheOldOne) {
  load(R"(
FadeThroughBox {
  width: 200; height: 100
  property Component a: Component { Rectangle { objectName: "a"; width: 50; height: 20 } }
  property Component b: Component { Rectangle { objectName: "b"; width: 80; height: 20 } }
  sourceComponent: a
}
)");
  ASSERT_TRUE(waitFor([&] { return find("a") && find("a")->parentItem()->parentItem()->opacity() == 1; }));
  root_->setProperty("sourceComponent", root_->property("b"));
  // Early on the old content is fading and the new one not yet shown;
  // watched until the old one is gone, however slowly frames come.
  auto opacity = [&](const char* name) { return find(name)->parentItem()->parentItem()->opacity(); };
  // The predicate below also records what it sees: the old content partly faded while the new one
  // is absent or at opacity 0. It returns true only once the old content is gone, so the whole
  // change is watched.
  bool saw_old_fading_alone = false;
  EXPECT_TRUE(waitFor([&] {
    if (!find("a")) return true;
    if (opacity("a") < 1 && (!find("b") || opacity("b") == 0)) saw_old_fading_alone = true;
    return false;
  }));
  EXPECT_TRUE(saw_old_fading_alone);
  EXPECT_EQ(find("b")->parentItem()->parentItem()->opacity(), 1);
  EXPECT_EQ(root_->implicitWidth(), 80);
}

TEST_F(MotionTest, TheLoaderTurnsAndMorphsBetween3And9Tips) {
  load("CommonCircleLoading { width: 48; height: 48 }");
  // Each bound starts at the opposite end of the range, so any sample in between moves it. The 24
  // waits of 50 ms watch the loader for at least 1.2 s.
  double least = 9, most = 3;
  for (int i = 0; i < 24; ++i) {
    QTest::qWait(50);
    least = std::min(least, root_->property("points").toDouble());
    most = std::max(most, root_->property("points").toDouble());
  }
  EXPECT_GE(least, 3);
  EXPECT_GT(most, 8);  // 1 s in, near 9
  EXPECT_LE(most, 9);
  EXPECT_GT(root_->property("turn").toDouble(), 0.3);
  EXPECT_EQ(root_->property("color").value<QColor>(), theme::Theme::instance()->colorScheme().primary);
}

// A hidden loader keeps no frame clock running: the window draws nothing
// while it idles, and the loader moves on once it is shown again.
TEST_F(MotionTest, AHiddenLoaderStandsStillAndTheWindowDrawsNothing) {
  load(R"(
Item {
  Item {
    objectName: "holder"
    visible: false
    CommonCircleLoading { objectName: "loader"; width: 48; height: 48 }
  }
}
)");
  QQuickItem* loader = find("loader");
  ASSERT_TRUE(loader);
  // Drawing once and waiting lets the frames of the first showing pass before the counter is
  // connected.
  view_->grabWindow();
  QTest::qWait(100);
  int frames = 0;
  QObject::connect(view_.get(), &QQuickWindow::frameSwapped, [&] { ++frames; });
  const double turn = loader->property("turn").toDouble();
  QTest::qWait(500);
  EXPECT_EQ(frames, 0);
  EXPECT_EQ(loader->property("turn").toDouble(), turn);
  EXPECT_FALSE(loader->property("animating").toBool());

  find("holder")->setVisible(true);
  EXPECT_TRUE(waitFor([&] { return loader->property("turn").toDouble() != turn; }));
  EXPECT_GT(frames, 0);
  find("holder")->setVisible(false);
  // Read without waiting: hiding the parent must stop the animation at once.
  EXPECT_FALSE(loader->property("animating").toBool());
}

// While `keep` holds, hiding leaves the item alive. Clearing `keep` on a hidden scope drops the
// item immediately, and showing the scope makes it anew, hence two completions.
TEST_F(MotionTest, AKeptPageOutlivesBeingHidden) {
  load(R"(
KeepScope {
  property int made: 0
  sourceComponent: Component { Rectangle { Component.onCompleted: made++ } }
}
)");
  root_->setVisible(false);
  EXPECT_NE(root_->property("item").value<QObject*>(), nullptr);
  root_->setProperty("keep", false);
  EXPECT_EQ(root_->property("item").value<QObject*>(), nullptr);
  root_->setVisible(true);
  EXPECT_NE(root_->property("item").value<QObject*>(), nullptr);
  EXPECT_EQ(root_->property("made").toInt(), 2);
}

TEST_F(MotionTest, AFloatingButtonEnds16FromTheBottomRightCorner) {
  load(R"(
FloatLayout {
  child: Rectangle { objectName: "form"; width: 100; height: 50 }
  floatingChild: FloatWrapper { Rectangle { objectName: "button"; width: 56; height: 56 } }
}
)",
       {400, 600});
  const QPointF button = find("button")->mapToScene({0, 0});
  // In a 400 by 600 window the button's top left corner is at (328, 528). The form is centred:
  // (400 - 100) / 2 = 150 and (600 - 50) / 2 = 275.
  EXPECT_EQ(button, QPointF(400 - 16 - 56, 600 - 16 - 56));
  EXPECT_EQ(find("form")->mapToScene({0, 0}), QPointF(150, 275));
}

}  // namespace
}  // namespace norvane::widgets
