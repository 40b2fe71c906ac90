// A tonal palette: the colours of one hue and chroma at every tone.
#pragma once

#include <QRgb>

#include "app/theme/hct.h"

namespace norvane::theme {

class TonalPalette {
 public:
  TonalPalette() = default;
  TonalPalette(double hue, double chroma) : hue_(hue), chroma_(chroma) {}
  static TonalPalette fromHct(const Hct& hct) { return TonalPalette(hct.hue(), hct.chroma()); }

  double hue() const { return hue_; }
  double chroma() const { return chroma_; }
  QRgb tone(double tone) const { return Hct::solve(hue_, chroma_, tone); }
  Hct hct(double tone) const { return Hct::from(hue_, chroma_, tone); }

 private:
  double hue_ = 0;
  double chroma_ = 0;
};

}  // namespace norvane::theme
