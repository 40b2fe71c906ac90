/*
 * Blurs in two one-dimensional passes with the same weights, which equals a full Gaussian but
 * costs two rows of samples per pixel instead of a square. Each pass transposes its output, so the
 * second one covers the other axis and turns the image upright again. Premultiplied colour keeps
 * transparent pixels from bleeding their hue.
 */
#include "app/widgets/blur.h"

#include <cmath>
#include <vector>

namespace norvane::widgets {
namespace {

// Cuts off at three sigmas: sigma 5 gives radius 15 and 31 weights. Dividing by the sum makes them
// total 1, which preserves brightness.
std::vector<float> kernel(double sigma) {
  const int radius = static_cast<int>(std::ceil(3 * sigma));
  std::vector<float> k(2 * radius + 1);
  double sum = 0;
  for (int i = -radius; i <= radius; ++i)
    sum += k[i + radius] = static_cast<float>(std::exp(-(i * i) / (2 * sigma * sigma)));
  for (float& v : k) v = static_cast<float>(v / sum);
  return k;
}

// Mirror without repeating the edge pixel: −1 → 1, n → n − 2.
int mirrored(int i, int n) {
  // A single pixel would make the period 0 and the modulo below undefined.
  if (n == 1) return 0;
  const int period = 2 * (n - 1);
  // The second modulo lifts negative remainders. With n = 5 the period is 8: −1 becomes 7, then 1;
  // 5 stays 5, then becomes 3.
  i = ((i % period) + period) % period;
  return i < n ? i : period - i;
}

// One pass along x of premultiplied ARGB rows, written transposed so that
// the second pass is again along x.
QImage passTransposed(const QImage& in, const std::vector<float>& k) {
  const int w = in.width(), h = in.height(), radius = static_cast<int>(k.size() / 2);
  QImage out(h, w, QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(in.constScanLine(y));
    for (int x = 0; x < w; ++x) {
      float a = 0, r = 0, g = 0, b = 0;
      for (int j = -radius; j <= radius; ++j) {
        const QRgb p = row[mirrored(x + j, w)];
        const float f = k[j + radius];
        a += f * qAlpha(p);
        r += f * qRed(p);
        g += f * qGreen(p);
        b += f * qBlue(p);
      }
      reinterpret_cast<QRgb*>(out.scanLine(x))[y] = qRgba(qRound(r), qRound(g), qRound(b), qRound(a));
    }
  }
  return out;
}

}  // namespace

QImage gaussianBlur(const QImage& image, double sigma) {
  if (sigma <= 0 || image.isNull()) return image;
  const std::vector<float> k = kernel(sigma);
  const QImage source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  return passTransposed(passTransposed(source, k), k);
}

}  // namespace norvane::widgets
