#include "app/widgets/chart_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace norvane::widgets {
namespace {

// The path's elements as (type, x, y) for comparison with a table.
std::vector<std::tuple<int, double, double>> elements(const QPainterPath& path) {
  std::vector<std::tuple<int, double, double>> out;
  for (int i = 0; i < path.elementCount(); ++i) {
    const QPainterPath::Element e = path.elementAt(i);
    out.emplace_back(static_cast<int>(e.type), e.x, e.y);
  }
  return out;
}

constexpr int kMove = QPainterPath::MoveToElement;
constexpr int kLine = QPainterPath::LineToElement;
constexpr int kCurve = QPainterPath::CurveToElement;
constexpr int kData = QPainterPath::CurveToDataElement;

TEST(LineChart, NormalisationTable) {
  struct Case {
    const char* name;
    std::vector<QPointF> in, out;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"one point", {{3, 4}}, {}},
      {"ranges", {{0, 10}, {5, 20}, {10, 15}}, {{0, 0}, {0.5, 1}, {1, 0.5}}},
      {"flat y", {{0, 7}, {2, 7}}, {{0, 0}, {1, 0}}},
      {"equal x", {{4, 1}, {4, 3}}, {{0, 0}, {0, 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizedPoints(c.in), c.out) << c.name;
}

TEST(LineChart, PathThroughMidpointsOnThe70PercentBox) {
  // Box 100 × 100: the line lives in 100 × 70.
  const QSizeF lineBox(100, 70);
  const auto path = linePath({{0, 0}, {0.5, 1}, {1, 0.5}}, lineBox);
  // Quadratic segments become cubic elements: control points at 2/3 towards
  // the quadratic control point.
  const double c1x = 0 + 2.0 / 3 * (50 - 0), c1y = 70 + 2.0 / 3 * (0 - 70);
  const double c2x = 75 + 2.0 / 3 * (50 - 75), c2y = 17.5 + 2.0 / 3 * (0 - 17.5);
  const std::vector<std::tuple<int, double, double>> expected = {
      {kMove, 0, 70}, {kCurve, c1x, c1y}, {kData, c2x, c2y}, {kData, 75, 17.5}, {kLine, 100, 35}};
  const auto got = elements(path);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(std::get<0>(got[i]), std::get<0>(expected[i]));
    EXPECT_NEAR(std::get<1>(got[i]), std::get<1>(expected[i]), 1e-9);
    EXPECT_NEAR(std::get<2>(got[i]), std::get<2>(expected[i]), 1e-9);
  }
  // Two points: one straight segment. The fill reaches 4 below the box.
  EXPECT_EQ(elements(linePath({{0, 0}, {1, 1}}, lineBox)),
            (std::vector<std::tuple<int, double, double>>{{kMove, 0, 70}, {kLine, 100, 0}}));
  const auto fill = elements(lineFillPath(linePath({{0, 0}, {1, 1}}, lineBox), QSizeF(100, 100)));
  EXPECT_EQ(fill[2], std::make_tuple(kLine, 100.0, 104.0));
  EXPECT_EQ(fill[3], std::make_tuple(kLine, 0.0, 104.0));
}

TEST(LineChart, InterpolationKeepsExtraPointsInPlace) {
  const std::vector<QPointF> prev = {{0, 0}, {1, 1}, {0.5, 0.5}};
  const std::vector<QPointF> longer = {{1, 1}, {0, 0}, {0.2, 0.2}, {0.9, 0.9}};
  EXPECT_EQ(interpolatedPoints(prev, longer, 0.25),
            (std::vector<QPointF>{{0.25, 0.25}, {0.75, 0.75}, {0.425, 0.425}, {0.9, 0.9}}));
  EXPECT_EQ(interpolatedPoints(longer, {{0, 0}}, 0.5), (std::vector<QPointF>{{0.5, 0.5}}));
}

TEST(DonutChart, LogScaleInterpolation) {
  EXPECT_EQ(donutLogTransform(0.05), 0);
  EXPECT_DOUBLE_EQ(donutLogTransform(100), 3);
  EXPECT_EQ(donutInverseLogTransform(0), 0);
  EXPECT_DOUBLE_EQ(donutInverseLogTransform(3), 100);
  // Old 9 (stored 10, log 2) to new 999 (stored 1000, log 4): halfway is
  // log 3, 100, stored as 101.
  const auto half = interpolatedDonut({DonutValue::of(9)}, {DonutValue::of(999)}, 0.5);
  EXPECT_NEAR(half[0].stored, 101, 1e-9);
  // At the end each item is one more than the data's own stored value.
  EXPECT_NEAR(interpolatedDonut({DonutValue::of(9)}, {DonutValue::of(999)}, 1.0)[0].stored, 1001, 1e-9);
  // A different length is drawn at its final values at once.
  const std::vector<DonutValue> two = {DonutValue::of(1), DonutValue::of(2)};
  EXPECT_EQ(interpolatedDonut({DonutValue::of(5)}, two, 0.3)[1].stored, 3);
}

TEST(DonutChart, ArcsWithRoundCapGaps) {
  const double s = 10;
  const auto g = donutGeometry({DonutValue::of(0), DonutValue::of(0)}, QSizeF(120, 100), s);
  // Ring centre line on the shorter side: d = 2 × (50 − 5) = 90.
  EXPECT_EQ(g.arcRect, QRectF(15, 5, 90, 90));
  const double gap = 2 * std::asin(s / 90) * 1.2;
  ASSERT_EQ(g.arcs.size(), 2u);
  // Two zero inputs (stored 1 each) are equal halves.
  EXPECT_NEAR(g.arcs[0].sweepRadians, (2 * std::numbers::pi - 2 * gap) / 2, 1e-12);
  EXPECT_NEAR(g.arcs[1].sweepRadians, g.arcs[0].sweepRadians, 1e-12);
  EXPECT_NEAR(g.arcs[0].startRadians, gap / 2 - std::numbers::pi / 2, 1e-12);
  EXPECT_NEAR(g.arcs[1].startRadians, g.arcs[0].startRadians + g.arcs[0].sweepRadians + gap, 1e-12);

  // Empty data and a sum of 0 or less paint nothing; a non-positive share is
  // skipped and leaves no gap behind it.
  EXPECT_TRUE(donutGeometry({}, QSizeF(100, 100), s).arcs.empty());
  EXPECT_TRUE(donutGeometry({{-1}, {0}}, QSizeF(100, 100), s).arcs.empty());
  const auto skipped = donutGeometry({{0}, {2}, {2}}, QSizeF(100, 100), s);
  ASSERT_EQ(skipped.arcs.size(), 2u);
  EXPECT_EQ(skipped.arcs[0].index, 1u);
  EXPECT_NEAR(skipped.arcs[0].startRadians, gap / 2 - std::numbers::pi / 2, 1e-12);
  // So many items that the gaps take the whole circle: nothing is drawn.
  EXPECT_TRUE(donutGeometry(std::vector<DonutValue>(200, {1}), QSizeF(100, 100), s).arcs.empty());
}

}  // namespace
}  // namespace norvane::widgets
