#include "app/widgets/grid_layout.h"

#include <gtest/gtest.h>

namespace norvane::widgets {
namespace {

GridPlacement layout(double width, int columns, double sM, double sC, const std::vector<GridChild>& children,
                     const std::vector<double>& heights) {
  return layoutGrid(width, columns, sM, sC, children, [&](std::size_t i, double) { return heights[i]; });
}

TEST(GridLayout, ChildrenGoUnderTheShorterColumnLeftOnATie) {
  struct Case {
    const char* name;
    std::vector<double> heights;
    std::vector<QPointF> offsets;
  };
  // Two columns 100 wide (cell (200 + 10) / 2 = 105), spacing 10 both ways.
  const Case cases[] = {
      {"equal heights fill rows", {50, 50, 50, 50, 50}, {{0, 0}, {105, 0}, {0, 60}, {105, 60}, {0, 120}}},
      {"varied heights", {100, 30, 30, 30, 30}, {{0, 0}, {105, 0}, {105, 40}, {105, 80}, {0, 110}}},
      // Column offsets 60 and 61.5 differ by less than 2: level, so the left one wins.
      {"tie within two pixels", {50, 51.5, 10}, {{0, 0}, {105, 0}, {0, 60}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GridPlacement p = layout(200, 2, 10, 10, std::vector<GridChild>(c.heights.size()), c.heights);
    EXPECT_EQ(p.offsets, c.offsets);
  }
}

TEST(GridLayout, SpansCellsAndWantedSize) {
  // The colour-scheme preview: 72 × 72, two columns, no spacing.
  const GridPlacement p = layout(72, 2, 0, 0, {{1, 2}, {1, 1}, {1, 1}}, {0, 0, 0});
  EXPECT_EQ(p.offsets, (std::vector<QPointF>{{0, 0}, {36, 0}, {36, 36}}));
  EXPECT_EQ(p.sizes, (std::vector<QSizeF>{{36, 72}, {36, 36}, {36, 36}}));
  EXPECT_EQ(p.wanted, QSizeF(72, 72));

  // A span beyond the column count covers every column.
  const GridPlacement wide = layout(300, 3, 4, 6, {{5, {}}}, {20});
  EXPECT_EQ(wide.sizes.front(), QSizeF(300, 20));
  // No children: the wanted height is −spacing (the constraints raise it).
  EXPECT_EQ(layout(100, 2, 14, 0, {}, {}).wanted.height(), -14);
}

TEST(GridLayout, OriginNeedsAdjacentFreeColumns) {
  // A run of two may start at a column other than the candidate's.
  EXPECT_EQ(gridOrigin({50, 0, 0}, 2), (std::pair<int, double>{1, 0}));
  EXPECT_EQ(gridOrigin({0, 50, 0}, 2), (std::pair<int, double>{0, 50}));
  EXPECT_EQ(gridOrigin({30, 31.9, 10}, 1), (std::pair<int, double>{2, 10}));
}

}  // namespace
}  // namespace norvane::widgets
