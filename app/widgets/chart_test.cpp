#include <QQuickItem>

#include "app/widgets/qml_test_fixture.h"

namespace norvane::widgets {
namespace {

class ChartTest : public QmlTest {
 protected:
  // The chart drawn alone on white, 200 × 100 (or a square for a donut).
  // `chart` is the type followed by its properties: "LineChart { points: … }".
  QImage draw(QByteArray chart, QSize size = {200, 100}) {
    chart.insert(chart.indexOf('{') + 1, " objectName: \"chart\"; anchors.fill: parent;");
    load("Rectangle { color: \"white\"\n" + chart + "\n}", size);
    return view_->grabWindow();
  }
  static bool blank(const QImage& image) {
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (image.pixelColor(x, y) != Qt::white) return false;
    return true;
  }
};

TEST_F(ChartTest, ASeriesOfFewerThanTwoPointsPaintsNothing) {
  for (const char* points : {"[]", "[Qt.point(1, 5)]"}) {
    EXPECT_TRUE(blank(draw(QByteArray("LineChart { color: \"red\"; points: ") + points + " }"))) << points;
  }
}

TEST_F(ChartTest, AFlatSeriesLiesAt70PercentWithTheGradientBelow) {
  const QImage image =
      draw(R"(LineChart { color: "#0000ff"; points: [Qt.point(0, 3), Qt.point(5, 3), Qt.point(9, 3)] })");
  EXPECT_EQ(image.pixelColor(100, 70).blue(), 255);
  EXPECT_EQ(image.pixelColor(100, 40), Qt::white);
  // The fill fades downwards.
  EXPECT_LT(image.pixelColor(100, 75).red(), image.pixelColor(100, 98).red());
}

TEST_F(ChartTest, ANewSeriesMovesFromThePreviousTargetOverTheDuration) {
  draw(R"(LineChart { color: "blue"; duration: 400; points: [Qt.point(0, 0), Qt.point(1, 1)] })");
  QQuickItem* chart = find("chart");
  chart->setProperty("points", QVariantList{QPointF(0, 1), QPointF(1, 0)});
  QTest::qWait(100);
  const double progress = chart->property("progress").toDouble();
  EXPECT_GT(progress, 0);
  EXPECT_LT(progress, 1);
  EXPECT_TRUE(waitFor([&] { return chart->property("progress").toDouble() == 1; }));
}

TEST_F(ChartTest, TwoZeroValuesAreEqualHalves) {
  const QImage image =
      draw(R"(DonutChart { data: [{ value: 0, color: "#ff0000" }, { value: 0, color: "#0000ff" }] })", {100, 100});
  // Clockwise from the top: the first half on the right, the second on the left.
  EXPECT_EQ(image.pixelColor(95, 50), QColor("#ff0000"));
  EXPECT_EQ(image.pixelColor(4, 50), QColor("#0000ff"));
  EXPECT_EQ(image.pixelColor(50, 50), Qt::white);
}

TEST_F(ChartTest, EmptyOrNonPositiveDonutsPaintNothing) {
  EXPECT_TRUE(blank(draw("DonutChart { data: [] }", {100, 100})));
  // A list of another length is drawn at its own values at once: here a
  // negative sum.
  draw(R"(DonutChart { duration: 300; data: [{ value: 1, color: "red" }] })", {100, 100});
  find("chart")->setProperty(
      "data", QVariantList{QVariantMap{{"value", -3}, {"color", "red"}}, QVariantMap{{"value", -3}, {"color", "red"}}});
  EXPECT_TRUE(blank(view_->grabWindow()));
}

}  // namespace
}  // namespace norvane::widgets
