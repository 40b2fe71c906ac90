// The app's light and dark themes: the scheme generated from the seed with
// the app's own neutral surfaces, lightly tinted by the primary colour, the
// pure-black variant of the dark theme, the effective text scale, and the
// derived colours the screens cache per theme build.
#pragma once

#include <QColor>
#include <QHash>
#include <QRgb>

#include "app/enum/enums.h"
#include "app/theme/color_scheme.h"

namespace norvane {
struct TextScale;
}

namespace norvane::theme {

// The accent used when neither the settings nor the platform give a seed.
inline constexpr QRgb kDefaultAccent = 0xFF4A90E2;

// The generated scheme's surfaces replaced by the client palette.
ColorScheme clientColorScheme(const ColorScheme& generated);

// The whole theme scheme for one brightness: generated, client surfaces,
// and, for the dark theme only, pure black when asked.
ColorScheme clientTheme(QRgb seed, bool dark, DynamicSchemeVariant variant, bool pureBlack);

// The setting's scale when it is on, else the system's factor; 0.8 to 1.4.
double effectiveTextScale(const TextScale& setting, double systemFactor);

// Colours derived from one theme build, each computed once.
class CommonTheme {
 public:
  CommonTheme(ColorScheme scheme, double textScale) : scheme_(std::move(scheme)), textScale_(textScale) {}

  double textScale() const { return textScale_; }
  // The primary container blended 30 % towards black (white when dark).
  QColor darken3PrimaryContainer();
  // The secondary container blended 20 % the same way.
  QColor darken2SecondaryContainer();

 private:
  template <typename Compute>
  QColor cached(const QString& name, Compute compute);

  ColorScheme scheme_;
  double textScale_;
  QHash<QString, QColor> cache_;
};

}  // namespace norvane::theme
