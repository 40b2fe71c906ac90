/*
 * Checks the placement arithmetic on fixed sizes, with inputs on both sides of the limits.
 */
#include "app/widgets/placement.h"

#include <gtest/gtest.h>

namespace norvane::widgets {
namespace {

TEST(Placement, PopupBesideItsAnchorInsideTheWindow) {
  // These sizes allow x up to 800 − 16 − 200 = 584 and y up to 600 − 16 − 150 = 434. An anchor at
  // x 795 asks for 595 and is held at 584.
  const QSizeF window(800, 600), popup(200, 150);
  const struct {
    const char* name;
    QPointF anchor, position;
  } cases[] = {
      {"room everywhere", {500, 100}, {300, 100}},
      {"near the right edge", {795, 100}, {584, 100}},  // right edge 16 from the window's
      {"near the bottom", {500, 590}, {300, 434}},
      {"near the left", {50, 100}, {0, 100}},
      {"above the top", {500, -20}, {300, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(overflowAwarePosition(c.anchor, window, popup), c.position) << c.name;
  // Larger than the window less 16: pinned at 0 on that axis.
  EXPECT_EQ(overflowAwarePosition({500, 300}, window, QSizeF(790, 590)), QPointF(0, 0));
}

TEST(Placement, DialogAndUpdateDialogSizes) {
  EXPECT_EQ(dialogContentLimits({300, 900}).width(), 260);
  EXPECT_EQ(dialogContentLimits({800, 500}).height(), 460);
  EXPECT_EQ(dialogContentLimits({1000, 900}), QSizeF(300, 500));
  // The width is 0.42 of the window between 360 and 520: 945 gives 396.9, 857 gives 359.94 and is
  // raised to 360, and 2000 gives 840 and is cut to 520.
  const struct { double window, width; } widths[] = {{1000, 420}, {945, 396.9}, {2000, 520}, {857, 360}, {300, 360}};
  for (auto w : widths) EXPECT_NEAR(resolveUpdateDialogLayout(w.window).width, w.width, 1e-9) << w.window;
}

}  // namespace
}  // namespace norvane::widgets
