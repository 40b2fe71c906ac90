#include "app/theme/client_theme.h"

#include <algorithm>

#include "app/models/settings_parts.h"
#include "app/theme/color_ext.h"
#include "app/theme/dynamic_scheme.h"
#include "app/theme/hct.h"

namespace norvane::theme {
namespace {

// The client palette of one brightness; the tinted roles blend the primary
// colour over the low (L) or mid (M) base.
struct SurfacePalette {
  QRgb low, mid, surface, dim, bright, lowest, highest, outlineVariant;
  double containerTint, primaryContainerTint;
};

constexpr SurfacePalette kLight{0xFFFFFFFF, 0xFFF1F3F6, 0xFFF7F8FA, 0xFFE7E9ED, 0xFFFFFFFF,
                                0xFFFFFFFF, 0xFFE5E9EF, 0xFFDDE2EA, 0.035,      0.08};
constexpr SurfacePalette kDark{0xFF171A1F, 0xFF1D2127, 0xFF101216, 0xFF0B0D10, 0xFF22262D,
                               0xFF0B0D10, 0xFF262B33, 0xFF363C46, 0.08,       0.18};

// The generated text colour of a container was chosen against the generated
// container; the client palette replaces the containers with pale (light) or
// deep (dark) tints, against which that colour can vanish (the monochrome
// scheme's near-white text on a near-white container). Such text takes the
// surface's text colour, which reads on every tint of the palette.
QColor readableOn(const QColor& text, const QColor& back, const QColor& fallback) {
  const double ratio =
      contrastRatioOfTones(colorspace::lstarFromArgb(text.rgba()), colorspace::lstarFromArgb(back.rgba()));
  return ratio >= 4.5 ? text : fallback;
}

}  // namespace

ColorScheme clientColorScheme(const ColorScheme& generated) {
  const SurfacePalette& p = generated.dark ? kDark : kLight;
  const QColor primary = generated.primary;
  ColorScheme s = generated;
  s.surface = QColor(p.surface);
  s.surfaceDim = QColor(p.dim);
  s.surfaceBright = QColor(p.bright);
  s.surfaceContainerLowest = QColor(p.lowest);
  s.surfaceContainerLow = QColor(p.low);
  s.surfaceContainer = blend(primary, QColor(p.mid), p.containerTint);
  s.surfaceContainerHigh = QColor(p.mid);
  s.surfaceContainerHighest = QColor(p.highest);
  s.primaryContainer = blend(primary, QColor(p.low), p.primaryContainerTint);
  s.secondaryContainer = s.surfaceContainer;
  s.tertiaryContainer = s.surfaceContainer;
  s.outlineVariant = QColor(p.outlineVariant);
  s.surfaceTint = QColor(Qt::transparent);
  s.onPrimaryContainer = readableOn(s.onPrimaryContainer, s.primaryContainer, s.onSurface);
  s.onSecondaryContainer = readableOn(s.onSecondaryContainer, s.secondaryContainer, s.onSurface);
  s.onTertiaryContainer = readableOn(s.onTertiaryContainer, s.tertiaryContainer, s.onSurface);
  return s;
}

ColorScheme clientTheme(QRgb seed, bool dark, DynamicSchemeVariant variant, bool pureBlack) {
  ColorScheme scheme = clientColorScheme(colorSchemeFromSeed(seed, dark, variant));
  if (dark && pureBlack) {
    scheme = toPureBlack(scheme);
    scheme.surfaceDim = scheme.surfaceContainerLowest = QColor(Qt::black);
    scheme.surfaceContainerLow = QColor(0xFF090A0D);
    scheme.surfaceContainer = QColor(0xFF111318);
    scheme.surfaceContainerHigh = QColor(0xFF191C22);
    scheme.surfaceContainerHighest = QColor(0xFF242832);
  }
  return scheme;
}

double effectiveTextScale(const TextScale& setting, double systemFactor) {
  return std::clamp(setting.enable ? setting.scale : systemFactor, 0.8, 1.4);
}

template <typename Compute>
QColor CommonTheme::cached(const QString& name, Compute compute) {
  auto it = cache_.find(name);
  if (it == cache_.end()) it = cache_.insert(name, compute());
  return *it;
}

QColor CommonTheme::darken3PrimaryContainer() {
  return cached(QStringLiteral("darken3PrimaryContainer"), [this] {
    const QColor base = scheme_.primaryContainer.isValid() ? scheme_.primaryContainer : scheme_.primary;
    return blendDarken(base, 0.3, scheme_.dark);
  });
}

QColor CommonTheme::darken2SecondaryContainer() {
  return cached(QStringLiteral("darken2SecondaryContainer"), [this] {
    const QColor base = scheme_.secondaryContainer.isValid() ? scheme_.secondaryContainer : scheme_.secondary;
    return blendDarken(base, 0.2, scheme_.dark);
  });
}

}  // namespace norvane::theme
