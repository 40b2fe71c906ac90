// Colour temperature of a hue at a fixed chroma and tone, for picking the
// tertiary colour of the content and fidelity schemes: the analogous colours
// (equal temperature steps around the wheel) and the complement (the hue of
// opposite relative temperature).
#pragma once

#include <vector>

#include "app/theme/hct.h"

namespace norvane::theme {

class TemperatureCache {
 public:
  explicit TemperatureCache(const Hct& input);

  // `count` colours centred on the input, taken from `divisions` equal
  // temperature steps around the wheel.
  std::vector<Hct> analogous(int count = 5, int divisions = 12) const;
  Hct complement() const;

  // 0 for the coldest hue at the input's chroma and tone, 1 for the warmest.
  double relativeTemperature(const Hct& hct) const;
  // Warmth from L*a*b*: warm near hue 50° (orange), cold near 230°.
  static double rawTemperature(const Hct& hct);

 private:
  Hct input_;
  std::vector<Hct> byHue_;  // hues 0..360, one a degree
  std::vector<double> tempByHue_;
  double coldestTemp_ = 0, warmestTemp_ = 0;
  double coldestHue_ = 0, warmestHue_ = 0;
};

// Hues between yellow and green in dark, strong tones read as bile; such a
// colour is lightened to tone 70.
bool isDisliked(const Hct& hct);
Hct fixIfDisliked(const Hct& hct);

}  // namespace norvane::theme
