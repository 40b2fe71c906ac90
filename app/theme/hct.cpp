/*
 * Converts between sRGB, XYZ, L* tones and the CAM16 colour model, and finds the sRGB colour for a
 * wanted hue, chroma and tone. Going forward, a colour is linearised, turned into XYZ and measured
 * for hue and chroma, while its tone comes from luminance alone. Going back, the solver searches
 * for the lightness J that gives the tone's luminance, and lowers the chroma when sRGB can't hold
 * it. Linear channels and XYZ are scaled so that white has a luminance of 100, not 1, and both
 * directions share one set of viewing conditions.
 */
#include "app/theme/hct.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace norvane::theme {
namespace colorspace {
namespace {

// The middle row yields luminance, and its weights sum to 1, so white has Y = 100. yOfLinrgb
// repeats these weights and must agree with them.
constexpr double kSrgbToXyz[3][3] = {
    {0.41233895, 0.35762064, 0.18051042},
    {0.2126, 0.7152, 0.0722},
    {0.01932141, 0.11916382, 0.95034478},
};
constexpr double kXyzToSrgb[3][3] = {
    {3.2413774792388685, -1.5376652402851851, -0.49885366846268053},
    {-0.9691452513005321, 1.8758853451067872, 0.04156585616912061},
    {0.05562093689691305, -0.20395524564742123, 1.0571799111220335},
};
constexpr double kWhitePointD65[3] = {95.047, 100.0, 108.883};
// Where the cube root gives way to a straight line. The two pieces meet there: kKappa * kEpsilon =
// 8, and (8 + 16) / 116 is 6/29, the cube root of kEpsilon.
constexpr double kEpsilon = 216.0 / 24389.0;
constexpr double kKappa = 24389.0 / 27.0;

// The straight part also takes negative input, so a negative luminance gives a negative tone;
// darkerTone relies on this to detect a ratio out of reach.
double labF(double t) { return t > kEpsilon ? std::cbrt(t) : (kKappa * t + 16.0) / 116.0; }

double labInvf(double ft) {
  const double ft3 = ft * ft * ft;
  return ft3 > kEpsilon ? ft3 : (116.0 * ft - 16.0) / kKappa;
}

}  // namespace

void xyzFromArgb(QRgb argb, double xyz[3]) {
  const double rgb[3] = {linearized(qRed(argb)), linearized(qGreen(argb)), linearized(qBlue(argb))};
  for (int i = 0; i < 3; ++i)
    xyz[i] = kSrgbToXyz[i][0] * rgb[0] + kSrgbToXyz[i][1] * rgb[1] + kSrgbToXyz[i][2] * rgb[2];
}

// Channels 0 to 10 fall on the straight part and the rest on the power curve; 255 gives 100.
double linearized(int channel) {
  const double normalized = channel / 255.0;
  return normalized <= 0.040449936 ? normalized / 12.92 * 100.0 : std::pow((normalized + 0.055) / 1.055, 2.4) * 100.0;
}

// Input outside 0 to 100 is allowed: negative values take the straight branch, which keeps pow
// from a negative base, and the clamp brings the result into 0 to 255.
int delinearized(double linear) {
  const double normalized = linear / 100.0;
  const double encoded = normalized <= 0.0031308 ? normalized * 12.92 : 1.055 * std::pow(normalized, 1.0 / 2.4) - 0.055;
  return std::clamp(static_cast<int>(std::lround(encoded * 255.0)), 0, 255);
}

// Tone isn't proportional to luminance: tone 50 gives (66 / 116)^3 * 100, about 18.4.
double yFromLstar(double lstar) { return 100.0 * labInvf((lstar + 16.0) / 116.0); }

double lstarFromY(double y) { return labF(y / 100.0) * 116.0 - 16.0; }

double lstarFromArgb(QRgb argb) {
  double xyz[3];
  xyzFromArgb(argb, xyz);
  return lstarFromY(xyz[1]);
}

QRgb argbFromLstar(double lstar) {
  const int component = delinearized(yFromLstar(lstar));
  return qRgb(component, component, component);
}

QRgb argbFromLinrgb(const double linrgb[3]) {
  return qRgb(delinearized(linrgb[0]), delinearized(linrgb[1]), delinearized(linrgb[2]));
}

void labFromArgb(QRgb argb, double lab[3]) {
  double xyz[3];
  xyzFromArgb(argb, xyz);
  const double fx = labF(xyz[0] / kWhitePointD65[0]);
  const double fy = labF(xyz[1] / kWhitePointD65[1]);
  const double fz = labF(xyz[2] / kWhitePointD65[2]);
  lab[0] = 116.0 * fy - 16.0;
  lab[1] = 500.0 * (fx - fy);
  lab[2] = 200.0 * (fy - fz);
}

// fmod keeps the sign of its input, so -30 stays -30 and is lifted to 330, while 410 becomes 50.
double sanitizeDegrees(double degrees) {
  degrees = std::fmod(degrees, 360.0);
  return degrees < 0 ? degrees + 360.0 : degrees;
}

// The result isn't clamped. Values below 0 or above 100 mean that the colour lies outside sRGB,
// which is what the solver tests for.
void linrgbFromXyz(const double xyz[3], double linrgb[3]) {
  for (int i = 0; i < 3; ++i)
    linrgb[i] = kXyzToSrgb[i][0] * xyz[0] + kXyzToSrgb[i][1] * xyz[1] + kXyzToSrgb[i][2] * xyz[2];
}

}  // namespace colorspace

namespace {

constexpr double kXyzToCam16Rgb[3][3] = {
    {0.401288, 0.650173, -0.051461},
    {-0.250268, 1.204414, 0.045854},
    {-0.002079, 0.048952, 0.953127},
};
constexpr double kCam16RgbToXyz[3][3] = {
    {1.8620678, -1.0112547, 0.14918678},
    {0.38752654, 0.62144744, -0.00897398},
    {-0.01584150, -0.03412294, 1.0499644},
};

double signum(double x) { return x < 0 ? -1.0 : x > 0 ? 1.0 : 0.0; }

// The default viewing conditions, derived once.
struct ViewingConditions {
  double n, aw, nbb, ncb, c, nc, fl, fLRoot, z;
  double rgbD[3];

  // The order matters: rgbW is needed for rgbD, and both, with fl, for aw. That is the response to
  // white, by which fromXyz divides so that white comes out at J = 100. With a surround of 2.0, f
  // is 1.0 and c is 0.69.
  ViewingConditions() {
    constexpr double whitePoint[3] = {95.047, 100.0, 108.883};
    const double adaptingLuminance = 200.0 / std::numbers::pi * colorspace::yFromLstar(50.0) / 100.0;
    const double backgroundLstar = 50.0;
    const double surround = 2.0;
    double rgbW[3];
    for (int i = 0; i < 3; ++i)
      rgbW[i] = kXyzToCam16Rgb[i][0] * whitePoint[0] + kXyzToCam16Rgb[i][1] * whitePoint[1] +
                kXyzToCam16Rgb[i][2] * whitePoint[2];
    const double f = 0.8 + surround / 10.0;
    c = f >= 0.9 ? 0.59 + (0.69 - 0.59) * ((f - 0.9) * 10.0) : 0.525 + (0.59 - 0.525) * ((f - 0.8) * 10.0);
    double d = f * (1.0 - (1.0 / 3.6) * std::exp((-adaptingLuminance - 42.0) / 92.0));
    d = std::clamp(d, 0.0, 1.0);
    nc = f;
    for (int i = 0; i < 3; ++i) rgbD[i] = d * (100.0 / rgbW[i]) + 1.0 - d;
    const double k = 1.0 / (5.0 * adaptingLuminance + 1.0);
    const double k4 = k * k * k * k;
    const double k4F = 1.0 - k4;
    fl = k4 * adaptingLuminance + 0.1 * k4F * k4F * std::cbrt(5.0 * adaptingLuminance);
    n = colorspace::yFromLstar(backgroundLstar) / whitePoint[1];
    z = 1.48 + std::sqrt(n);
    nbb = 0.725 / std::pow(n, 0.2);
    ncb = nbb;
    double rgbA[3];
    for (int i = 0; i < 3; ++i) {
      const double factor = std::pow(fl * rgbD[i] * rgbW[i] / 100.0, 0.42);
      rgbA[i] = 400.0 * factor / (factor + 27.13);
    }
    aw = (2.0 * rgbA[0] + rgbA[1] + 0.05 * rgbA[2]) * nbb;
    fLRoot = std::pow(fl, 0.25);
  }
};

// Built on first use and shared from then on; C++ makes the initialisation of a local static
// thread-safe.
const ViewingConditions& conditions() {
  static const ViewingConditions instance;
  return instance;
}

void linrgbFromJch(double j, double chroma, double hue, double linrgb[3]) {
  double xyz[3];
  Cam16::xyzFromJch(j, chroma, hue, xyz);
  colorspace::linrgbFromXyz(xyz, linrgb);
}

double yOfLinrgb(const double linrgb[3]) { return 0.2126 * linrgb[0] + 0.7152 * linrgb[1] + 0.0722 * linrgb[2]; }

bool inGamut(const double linrgb[3], double upper = 100.0) {
  return std::ranges::all_of(linrgb, linrgb + 3, [upper](double v) { return v >= 0.0 && v <= upper; });
}

// Newton's method on J for the luminance y: Y grows about as J², so each
// step moves J by half the relative error. Five rounds; the last is taken
// as it is. Fails (false) when the colour leaves sRGB on the way.
bool resultByJ(double hue, double chroma, double y, double linrgb[3]) {
  double j = std::sqrt(y) * 11.0;
  for (int round = 0; round < 5; ++round) {
    linrgbFromJch(j, chroma, hue, linrgb);
    if (linrgb[0] < 0 || linrgb[1] < 0 || linrgb[2] < 0) return false;
    const double fnj = yOfLinrgb(linrgb);
    if (fnj <= 0) return false;
    // The slack of 0.01 lets small numeric errors pass near full channels; delinearized clamps
    // them away. linrgb belongs to the J just tested, as the return comes before the next step.
    if (round == 4 || std::abs(fnj - y) < 0.002) return inGamut(linrgb, 100.01);
    // If J = 50 gives a luminance 10 % too high, J drops by 0.1 / 1.1 * 50 / 2, about 2.3.
    j -= (fnj - y) * j / (2.0 * fnj);
  }
  return false;
}

// J at which the colour of this chroma and hue has luminance y, to full
// precision (the same Newton step, run until it settles).
double jForY(double hue, double chroma, double y) {
  // Unlike resultByJ this carries on outside sRGB, because the chroma search in solve has to test
  // colours on both sides of the edge.
  double j = std::sqrt(y) * 11.0;
  double linrgb[3];
  for (int round = 0; round < 60; ++round) {
    linrgbFromJch(j, chroma, hue, linrgb);
    const double fnj = yOfLinrgb(linrgb);
    if (fnj <= 0) break;
    const double next = j - (fnj - y) * j / (2.0 * fnj);
    if (std::abs(next - j) < 1e-12) return next;
    j = next;
  }
  return j;
}

}  // namespace

Cam16 Cam16::fromArgb(QRgb argb) {
  double xyz[3];
  colorspace::xyzFromArgb(argb, xyz);
  return fromXyz(xyz[0], xyz[1], xyz[2]);
}

Cam16 Cam16::fromXyz(double x, double y, double z) {
  const ViewingConditions& vc = conditions();
  double rgbA[3];
  for (int i = 0; i < 3; ++i) {
    const double t = kXyzToCam16Rgb[i][0] * x + kXyzToCam16Rgb[i][1] * y + kXyzToCam16Rgb[i][2] * z;
    const double d = vc.rgbD[i] * t;
    // pow needs a base that isn't negative, so the magnitude is compressed and the sign put back
    // afterwards.
    const double af = std::pow(vc.fl * std::abs(d) / 100.0, 0.42);
    rgbA[i] = signum(d) * 400.0 * af / (af + 27.13);
  }
  const double a = (11.0 * rgbA[0] + -12.0 * rgbA[1] + rgbA[2]) / 11.0;
  const double b = (rgbA[0] + rgbA[1] - 2.0 * rgbA[2]) / 9.0;
  const double u = (20.0 * rgbA[0] + 20.0 * rgbA[1] + 21.0 * rgbA[2]) / 20.0;
  const double p2 = (40.0 * rgbA[0] + 20.0 * rgbA[1] + rgbA[2]) / 20.0;
  const double hue = colorspace::sanitizeDegrees(std::atan2(b, a) * 180.0 / std::numbers::pi);
  const double ac = p2 * vc.nbb;

  Cam16 cam;
  cam.hue = hue;
  cam.j = 100.0 * std::pow(ac / vc.aw, vc.c * vc.z);
  cam.q = 4.0 / vc.c * std::sqrt(cam.j / 100.0) * (vc.aw + 4.0) * vc.fLRoot;
  const double huePrime = hue < 20.14 ? hue + 360.0 : hue;
  const double eHue = 0.25 * (std::cos(huePrime * std::numbers::pi / 180.0 + 2.0) + 3.8);
  const double p1 = 50000.0 / 13.0 * eHue * vc.nc * vc.ncb;
  const double t = p1 * std::hypot(a, b) / (u + 0.305);
  const double alpha = std::pow(t, 0.9) * std::pow(1.64 - std::pow(0.29, vc.n), 0.73);
  // Chroma is scaled by the root of the lightness; xyzFromJch divides by the same root to get
  // alpha back.
  cam.chroma = alpha * std::sqrt(cam.j / 100.0);
  cam.m = cam.chroma * vc.fLRoot;
  cam.s = 50.0 * std::sqrt(alpha * vc.c / (vc.aw + 4.0));
  return cam;
}

void Cam16::xyzFromJch(double j, double chroma, double hue, double xyz[3]) {
  const ViewingConditions& vc = conditions();
  // Avoids dividing by zero for black. An alpha of 0 makes t, gamma, a and b zero, which is a pure
  // grey.
  const double alpha = (chroma == 0.0 || j == 0.0) ? 0.0 : chroma / std::sqrt(j / 100.0);
  const double t = std::pow(alpha / std::pow(1.64 - std::pow(0.29, vc.n), 0.73), 1.0 / 0.9);
  const double hRad = hue * std::numbers::pi / 180.0;
  const double eHue = 0.25 * (std::cos(hRad + 2.0) + 3.8);
  const double ac = vc.aw * std::pow(j / 100.0, 1.0 / vc.c / vc.z);
  const double p1 = eHue * (50000.0 / 13.0) * vc.nc * vc.ncb;
  const double p2 = ac / vc.nbb;
  const double hSin = std::sin(hRad);
  const double hCos = std::cos(hRad);
  const double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11.0 * t * hCos + 108.0 * t * hSin);
  const double a = gamma * hCos;
  const double b = gamma * hSin;
  const double rgbA[3] = {(460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0, (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0,
                          (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0};
  double rgbF[3];
  for (int i = 0; i < 3; ++i) {
    // Undoes the compression 400 * x / (x + 27.13). Above 400 the quotient turns negative, and the
    // max replaces it by 0 so that pow gets no negative base.
    const double base = std::max(0.0, 27.13 * std::abs(rgbA[i]) / (400.0 - std::abs(rgbA[i])));
    const double c = signum(rgbA[i]) * (100.0 / vc.fl) * std::pow(base, 1.0 / 0.42);
    rgbF[i] = c / vc.rgbD[i];
  }
  for (int i = 0; i < 3; ++i)
    xyz[i] = kCam16RgbToXyz[i][0] * rgbF[0] + kCam16RgbToXyz[i][1] * rgbF[1] + kCam16RgbToXyz[i][2] * rgbF[2];
}

// The three values are measured from the stored colour, not copied from a request. After
// Hct::from, chroma() can thus be lower than what was asked for, and desiredChromaTone depends on
// that.
Hct::Hct(QRgb argb) : argb_(argb) {
  const Cam16 cam = Cam16::fromArgb(argb);
  hue_ = cam.hue;
  chroma_ = cam.chroma;
  tone_ = colorspace::lstarFromArgb(argb);
}

Hct Hct::fromArgb(QRgb argb) { return Hct(argb); }

Hct Hct::from(double hue, double chroma, double tone) { return Hct(solve(hue, chroma, tone)); }

QRgb Hct::solve(double hue, double chroma, double tone) {
  // For greys, and at the black and white ends, hue hardly matters, so the grey of this tone is
  // returned. This also keeps zero luminance out of the search below, which divides by it.
  if (chroma < 0.0001 || tone < 0.0001 || tone > 99.9999) return colorspace::argbFromLstar(tone);
  hue = colorspace::sanitizeDegrees(hue);
  const double y = colorspace::yFromLstar(tone);
  double linrgb[3];
  if (resultByJ(hue, chroma, y, linrgb)) return colorspace::argbFromLinrgb(linrgb);

  // Out of sRGB: the colour of this hue and luminance on the gamut's edge,
  // where chroma is the largest that sRGB holds.
  double inside = 0.0, outside = chroma;
  // Bisection on chroma with hue and tone held. Each mid gets its own J, since the J for a given
  // luminance changes with chroma. The search starts from 0, the grey of this tone, and 64
  // halvings use up the precision of a double.
  for (int round = 0; round < 64; ++round) {
    const double mid = (inside + outside) / 2.0;
    linrgbFromJch(jForY(hue, mid, y), mid, hue, linrgb);
    (inGamut(linrgb) ? inside : outside) = mid;
  }
  // linrgb still holds the last mid tried, which may lie outside, so it's computed again for the
  // chroma known to fit.
  linrgbFromJch(jForY(hue, inside, y), inside, hue, linrgb);
  return colorspace::argbFromLinrgb(linrgb);
}

}  // namespace norvane::theme
