/*
 * Warmth scores rank the input's colour wheel, and the complement and analogous colours are picked
 * from that ranking. The constructor fills the wheel once, one colour a degree, and records the
 * coldest and warmest points. The const queries then read those tables, looking colours up by
 * rounded hue and comparing them on the 0..1 scale between the two extremes.
 */
#include "app/theme/temperature.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace norvane::theme {
namespace {

// Goes upwards from a to b, through 0 when a is not below b: from 350 to 20 takes in 5 but not
// 180. Equal ends take in every angle.
bool isBetween(double angle, double a, double b) { return a < b ? a <= angle && angle <= b : a <= angle || angle <= b; }

// Rounding can give 360 (from 359.7), so the wheel needs its 361st entry.
int hueIndex(double hue) { return static_cast<int>(std::lround(colorspace::sanitizeDegrees(hue))); }

}  // namespace

TemperatureCache::TemperatureCache(const Hct& input) : input_(input) {
  for (int hue = 0; hue <= 360; ++hue) {
    byHue_.push_back(Hct::from(hue, input.chroma(), input.tone()));
    tempByHue_.push_back(rawTemperature(byHue_.back()));
  }
  // The extremes over the wheel and the input colour itself.
  const double inputTemp = rawTemperature(input);
  // Starting from the input keeps its own relative temperature within 0..1 even if it lies beyond
  // every wheel entry.
  coldestTemp_ = warmestTemp_ = inputTemp;
  coldestHue_ = warmestHue_ = input.hue();
  for (int hue = 0; hue <= 360; ++hue) {
    if (tempByHue_[hue] < coldestTemp_) {
      coldestTemp_ = tempByHue_[hue];
      // The hue the colour really has, which can differ from the degree asked for.
      coldestHue_ = byHue_[hue].hue();
    }
    if (tempByHue_[hue] >= warmestTemp_) {
      warmestTemp_ = tempByHue_[hue];
      warmestHue_ = byHue_[hue].hue();
    }
  }
}

double TemperatureCache::rawTemperature(const Hct& hct) {
  double lab[3];
  colorspace::labFromArgb(hct.toArgb(), lab);
  const double hue = colorspace::sanitizeDegrees(std::atan2(lab[2], lab[1]) * 180.0 / std::numbers::pi);
  const double chroma = std::hypot(lab[1], lab[2]);
  // Greys score -0.5. At chroma 50 the score is about 0.8 at hue 50 and -1.8 at hue 230.
  return -0.5 +
         0.02 * std::pow(chroma, 1.07) * std::cos(colorspace::sanitizeDegrees(hue - 50.0) * std::numbers::pi / 180.0);
}

double TemperatureCache::relativeTemperature(const Hct& hct) const {
  const double range = warmestTemp_ - coldestTemp_;
  // With no spread, as for a grey input, the division below would be by zero.
  if (range == 0.0) return 0.5;
  return (rawTemperature(hct) - coldestTemp_) / range;
}

Hct TemperatureCache::complement() const {
  // The search covers the arc the input is not on. With coldest 230 and warmest 50, an input at
  // 300 has 50 to 230 searched.
  const bool startWarm = isBetween(input_.hue(), coldestHue_, warmestHue_);
  const double startHue = startWarm ? warmestHue_ : coldestHue_;
  const double endHue = startWarm ? coldestHue_ : warmestHue_;
  const double wanted = 1.0 - relativeTemperature(input_);
  double smallestError = 1000.0;
  Hct answer = byHue_[hueIndex(input_.hue())];
  for (int addend = 0; addend <= 360; ++addend) {
    const double hue = colorspace::sanitizeDegrees(startHue + addend);
    if (!isBetween(hue, startHue, endHue)) continue;
    const Hct& candidate = byHue_[hueIndex(hue)];
    const double error = std::abs(wanted - relativeTemperature(candidate));
    if (error < smallestError) {
      smallestError = error;
      answer = candidate;
    }
  }
  return answer;
}

std::vector<Hct> TemperatureCache::analogous(int count, int divisions) const {
  const int startHue = hueIndex(input_.hue());
  const Hct& start = byHue_[startHue];
  double lastTemp = relativeTemperature(start);

  double totalDelta = 0.0;
  for (int i = 0; i < 360; ++i) {
    const double temp = relativeTemperature(byHue_[hueIndex(startHue + i)]);
    totalDelta += std::abs(temp - lastTemp);
    lastTemp = temp;
  }
  const double step = totalDelta / divisions;

  // Walk round the wheel, taking a colour each time the temperature has
  // changed by another step.
  std::vector<Hct> all{start};
  double walked = 0.0;
  lastTemp = relativeTemperature(start);
  for (int addend = 1; static_cast<int>(all.size()) < divisions; ++addend) {
    const Hct& hct = byHue_[hueIndex(startHue + addend)];
    const double temp = relativeTemperature(hct);
    walked += std::abs(temp - lastTemp);
    lastTemp = temp;
    for (int extra = 0; static_cast<int>(all.size()) < divisions; ++extra) {
      // With three colours taken, the next waits until the walk has covered three steps.
      if (walked < (static_cast<double>(all.size()) + extra) * step) break;
      all.push_back(hct);
    }
    // After a full turn the last colour fills the remaining places, which also ends the outer
    // loop.
    if (addend >= 360) {
      while (static_cast<int>(all.size()) < divisions) all.push_back(hct);
    }
  }

  const int n = static_cast<int>(all.size());
  // The second modulo brings negative indexes into range: with n = 12, -1 becomes 11.
  const auto at = [&](int index) { return all[((index % n) + n) % n]; };
  std::vector<Hct> answers{input_};
  // A count of 5 puts two colours on each side of the input; an even count puts the extra one
  // after it.
  const int ccw = (count - 1) / 2;
  for (int i = 1; i <= ccw; ++i) answers.insert(answers.begin(), at(-i));
  for (int i = 1; i <= count - ccw - 1; ++i) answers.push_back(at(i));
  return answers;
}

// Limits apply to rounded values: chroma 16.4 passes as 16, while 16.5 counts as 17.
bool isDisliked(const Hct& hct) {
  const long hue = std::lround(hct.hue());
  return hue >= 90 && hue <= 111 && std::lround(hct.chroma()) > 16 && std::lround(hct.tone()) < 65;
}

Hct fixIfDisliked(const Hct& hct) { return isDisliked(hct) ? Hct::from(hct.hue(), hct.chroma(), 70.0) : hct; }

}  // namespace norvane::theme
