#include "app/widgets/skeleton.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QImage>
#include <QPainter>

#include "app/theme/theme.h"
#include "app/widgets/kit.h"
#include "app/widgets/qml_test_fixture.h"

namespace norvane::widgets {
namespace {

const QColor kBase(0xFFE0E0E0), kHighlight(0xFFF5F5F5);

// The band painted over a 200 × 40 placeholder at progress t.
QImage band(double t) {
  QImage image(200, 40, QImage::Format_ARGB32);
  QPainter painter(&image);
  painter.fillRect(image.rect(), shimmerGradient(QSizeF(200, 40), t, kBase, kHighlight));
  return image;
}

// The band runs from (0, 14) to (200, 26): along the middle row, position p
// of the gradient lies at x = 200 p + shift, shift = (2t − 1) × 200.
TEST(ShimmerGradient, TheHighlightSweepsAcrossOneWidthEachWay) {
  const struct {
    double t;
    int x;
    QColor expected;
  } cases[] = {
      {0.5, 60, kHighlight},                     // p = 0.3: the highlight stop
      {0.5, 10, kBase},                          // before the first stop: padded base
      {0.5, 150, kBase},                         // after the last stop
      {0.75, 160, kHighlight},                   // shifted right by 100
      {0.75, 60, kBase},       {0.0, 0, kBase},  // the highlight is one width to the left, out of sight
      {0.0, 199, kBase},       {1.0, 0, kBase},  // and one width to the right
      {1.0, 199, kBase},
  };
  // Within 1 per channel: the middle row is a little off the band's axis.
  for (const auto& c : cases) {
    const QColor got = band(c.t).pixelColor(c.x, 20);
    EXPECT_NEAR(got.red(), c.expected.red(), 1) << c.t << " " << c.x;
    EXPECT_NEAR(got.blue(), c.expected.blue(), 1) << c.t << " " << c.x;
  }
  // Half way between the base and highlight stops the colour is half way too.
  const QColor between = band(0.5).pixelColor(40, 20);  // p = 0.2
  EXPECT_NEAR(between.red(), (kBase.red() + kHighlight.red()) / 2, 2);
}

class SkeletonTest : public QmlTest {
 protected:
  void TearDown() override {
    QmlTest::TearDown();
    Kit::instance()->setReducedMotion(false);
    theme::Theme::instance()->setThemeMode(QStringLiteral("system"));
  }
  QColor pixel(int x, int y) { return view_->grabWindow().pixelColor(x, y); }
};

constexpr char kPlaceholder[] = R"(
Item {
  property alias skeleton: shimmer
  Skeleton {
    id: shimmer
    width: 200; height: 40
    baseColor: "#E0E0E0"; highlightColor: "#F5F5F5"; duration: 400
    SkeletonBox { objectName: "bar"; x: 10; width: 180; height: 20; radius: 4 }
  }
  Rectangle { y: 100; width: 200; height: 100; color: "black"
    SkeletonBox { x: 10; y: 10; width: 50; height: 50 }
  }
}
)";

TEST_F(SkeletonTest, TheBoxesShimmerOnlyWhereTheyAreDrawn) {
  load(kPlaceholder, {200, 200});
  auto* skeleton = root_->property("skeleton").value<Skeleton*>();
  ASSERT_TRUE(skeleton);
  ASSERT_TRUE(skeleton->animating());
  // Over a cycle the box's middle takes more than one colour, each between
  // base and highlight; the gap beside the box is never painted.
  // Frames are taken until two colours were seen (a loaded machine may
  // draw few frames), for at most a few seconds.
  QSet<QRgb> seen;
  QElapsedTimer taking;
  taking.start();
  for (int i = 0; i < 12 || (seen.size() < 2 && taking.elapsed() < 5000); ++i) {
    const QImage frame = view_->grabWindow();
    const QColor c = frame.pixelColor(100, 10);
    EXPECT_GE(c.red(), 0xE0 - 1);
    EXPECT_LE(c.red(), 0xF5 + 1);
    seen.insert(c.rgb());
    EXPECT_EQ(frame.pixelColor(100, 30), frame.pixelColor(5, 70)) << "below the box";
    QTest::qWait(35);
  }
  EXPECT_GT(seen.size(), 1);
  // Outside a Skeleton a box is plain white.
  EXPECT_EQ(pixel(35, 135), QColor(Qt::white));
}

TEST_F(SkeletonTest, ReducedMotionStopsTheSweepAndTintsWithTheBase) {
  load(kPlaceholder, {200, 200});
  auto* skeleton = root_->property("skeleton").value<Skeleton*>();
  Kit::instance()->setReducedMotion(true);
  EXPECT_FALSE(skeleton->animating());
  EXPECT_EQ(skeleton->progress(), 0);
  EXPECT_EQ(pixel(20, 10), kBase);
  EXPECT_EQ(pixel(180, 10), kBase);
  // Motion allowed again: the sweep resumes.
  Kit::instance()->setReducedMotion(false);
  EXPECT_TRUE(skeleton->animating());
}

TEST_F(SkeletonTest, ADarkThemeIgnoresTheGivenColours) {
  theme::Theme::instance()->setThemeMode(QStringLiteral("dark"));
  Kit::instance()->setReducedMotion(true);
  load(kPlaceholder, {200, 200});
  auto* skeleton = root_->property("skeleton").value<Skeleton*>();
  EXPECT_EQ(skeleton->effectiveBase(), QColor(0xFF424242));
  EXPECT_EQ(skeleton->effectiveHighlight(), QColor(0xFF616161));
  EXPECT_EQ(pixel(100, 10), QColor(0xFF424242));
}

}  // namespace
}  // namespace norvane::widgets
