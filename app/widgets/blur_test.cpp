/*
 * Checks the blur at sigma 5 on a uniform image and on a single bright pixel, and that sigma 0
 * changes nothing.
 */
#include "app/widgets/blur.h"

#include <gtest/gtest.h>

namespace norvane::widgets {
namespace {

TEST(GaussianBlur, MirroredEdgesKeepAPlainImagePlain) {
  // Smaller than the kernel radius of 15 on both axes, so samples are mirrored more than once.
  QImage image(7, 5, QImage::Format_ARGB32_Premultiplied);
  image.fill(QColor(10, 200, 90));
  const QImage out = gaussianBlur(image, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) EXPECT_EQ(out.pixelColor(x, y), QColor(10, 200, 90)) << x << "," << y;
}

TEST(GaussianBlur, ABrightLineSpreadsSymmetricallyAndKeepsItsLight) {
  QImage image(41, 1, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::black);
  // The kernel reaches from 20 − 15 = 5 to 35, inside the 41 pixels, so no light meets an edge.
  image.setPixelColor(20, 0, QColor(255, 255, 255));
  const QImage out = gaussianBlur(image, 5);
  int total = 0;
  for (int x = 0; x < 41; ++x) total += out.pixelColor(x, 0).red();
  // The tolerance allows for rounding in each of the lit pixels.
  EXPECT_NEAR(total, 255, 12);
  for (int d = 1; d <= 15; ++d) EXPECT_EQ(out.pixelColor(20 - d, 0), out.pixelColor(20 + d, 0)) << d;
  // The Gaussian of sigma 5: the centre keeps 1 / (5·√(2π)) ≈ 8 % of the light.
  EXPECT_NEAR(out.pixelColor(20, 0).red(), 255 * 0.0798, 2);
  EXPECT_EQ(gaussianBlur(image, 0), image);
}

}  // namespace
}  // namespace norvane::widgets
