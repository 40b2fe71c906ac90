// Perceptual colour: the CAM16 appearance model under the default viewing
// conditions, and HCT (CAM16 hue and chroma with L* as tone), from which the
// app's tonal palettes and colour schemes are generated.
#pragma once

#include <QRgb>

namespace norvane::theme {

// sRGB, L*a*b* and luminance conversions (D65, Y of white = 100).
namespace colorspace {
double linearized(int channel);   // 0..255 → 0..100
int delinearized(double linear);  // 0..100 → 0..255, rounded and clamped
double yFromLstar(double lstar);
double lstarFromY(double y);
double lstarFromArgb(QRgb argb);
QRgb argbFromLstar(double lstar);  // the grey of that tone
QRgb argbFromLinrgb(const double linrgb[3]);
void linrgbFromXyz(const double xyz[3], double linrgb[3]);
void xyzFromArgb(QRgb argb, double xyz[3]);
void labFromArgb(QRgb argb, double lab[3]);
double sanitizeDegrees(double degrees);  // into [0, 360)
}  // namespace colorspace

// A colour's appearance under the default viewing conditions: white D65,
// adapting luminance 200/π × Y(L* 50) / 100, background L* 50, average surround.
struct Cam16 {
  double hue = 0;
  double chroma = 0;
  double j = 0;  // lightness
  double q = 0;  // brightness
  double m = 0;  // colourfulness
  double s = 0;  // saturation

  static Cam16 fromArgb(QRgb argb);
  static Cam16 fromXyz(double x, double y, double z);
  // XYZ of the colour with lightness j, chroma and hue (degrees).
  static void xyzFromJch(double j, double chroma, double hue, double xyz[3]);
};

// Hue (0..360), chroma (0..) and tone (L*, 0..100) of an sRGB colour. A
// colour asked for with more chroma than sRGB holds at that hue and tone
// gets the most chroma that sRGB does hold there.
class Hct {
 public:
  static Hct fromArgb(QRgb argb);
  static Hct from(double hue, double chroma, double tone);

  double hue() const { return hue_; }
  double chroma() const { return chroma_; }
  double tone() const { return tone_; }
  QRgb toArgb() const { return argb_; }

  // The sRGB colour closest to the asked hue, chroma and tone.
  static QRgb solve(double hue, double chroma, double tone);

 private:
  explicit Hct(QRgb argb);
  double hue_ = 0, chroma_ = 0, tone_ = 0;
  QRgb argb_ = 0;
};

}  // namespace norvane::theme
