/*
 * Checks the spacing arithmetic with exact numbers, text measurement by comparison, since real
 * sizes depend on the installed fonts, and the Markdown conversion by its exact HTML.
 */
#include "app/tools/measure.h"

#include <gtest/gtest.h>

#include "app/tools/markdown.h"

namespace norvane {
namespace {

TEST(Measure, ScalingFollowsHalfTheTextScale) {
  EXPECT_DOUBLE_EQ(ap(16, 1.0), 16);
  // (1.4 − 1) × 0.5 + 1 = 1.2, and 16 × 1.2 = 19.2; a factor of 0.8 gives 0.9 in the same way.
  EXPECT_DOUBLE_EQ(ap(16, 1.4), 19.2);
  EXPECT_DOUBLE_EQ(ap(10, 0.8), 9);
  EXPECT_DOUBLE_EQ(getWidgetHeight(1, 1.0), 80);
  EXPECT_DOUBLE_EQ(getWidgetHeight(2, 1.0), 176);
  EXPECT_DOUBLE_EQ(getWidgetHeight(0, 1.0), 0);
  EXPECT_EQ(listHeaderPadding(1.0), QMarginsF(16, 24, 8, 8));
  EXPECT_EQ(listHeaderPadding(1.4), QMarginsF(19.2, 28.8, 9.6, 9.6));
  EXPECT_EQ(baseInfoEdgeInsets(0.8), QMarginsF(14.4, 14.4, 14.4, 14.4));
}

TEST(Measure, TextSizesGrowWithTheFactorAndHeightsAreCached) {
  QFont font;
  font.setPixelSize(20);
  Measure normal({{"bodyMedium", font}}, 1.0);
  Measure large({{"bodyMedium", font}}, 1.4);
  const QSizeF a = normal.computeTextSize("Hello", font);
  const QSizeF b = large.computeTextSize("Hello", font);
  EXPECT_GT(a.width(), 0);
  EXPECT_GT(b.width(), a.width());
  EXPECT_GT(b.height(), a.height());
  // Of the three lines only two count, so the height is twice that of the single line measured
  // above.
  EXPECT_DOUBLE_EQ(normal.computeTextSize("a\nb\nc", font, 2).height(), a.height() * 2);
  const double first = normal.bodyMediumHeight();
  EXPECT_GT(first, 0);
  EXPECT_EQ(normal.bodyMediumHeight(), first);
}

TEST(Markdown, CommonMarkToHtml) {
  // The first of the two closing line breaks comes from cmark, the second from markdownToHtml.
  const std::vector<std::pair<QString, QString>> cases = {
      {"# Notice\n\nHello *there*", "<h1>Notice</h1>\n<p>Hello <em>there</em></p>\n\n"},
      {"<div class=\"x\">raw</div>", "<div class=\"x\">raw</div>\n\n"},
      {"- a\n- b", "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(markdownToHtml(in), out) << in.toStdString();
}

}  // namespace
}  // namespace norvane
