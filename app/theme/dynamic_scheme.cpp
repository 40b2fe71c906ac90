/*
 * Generates a colour scheme from one seed colour. The seed is measured as hue, chroma and tone,
 * the variant turns it into six palettes that fix hue and chroma, and a builder then finds a tone
 * for each role and reads the colour from the role's palette. Tones depend on one another: text
 * needs its background's tone first, and containers are settled together with their accents, so
 * tones are worked out on demand by recursion and cached. The contrast functions work on tones
 * alone and move a tone whose starting value isn't distinct enough.
 */
#include "app/theme/dynamic_scheme.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "app/theme/temperature.h"

namespace norvane::theme {
namespace {

// Hue rotations of the vibrant and expressive variants: a source hue in
// [hues[i], hues[i+1]) is turned by rotations[i].
double rotatedHue(double sourceHue, const std::array<double, 9>& hues, const std::array<double, 9>& rotations) {
  // Both comparisons are strict, so a hue exactly on a breakpoint comes back unturned. With the
  // vibrant breakpoints, hue 50 lies between 41 and 61 and takes rotations[1], which for the
  // secondary palette gives 50 + 15 = 65.
  for (std::size_t i = 0; i + 1 < hues.size(); ++i) {
    if (hues[i] < sourceHue && sourceHue < hues[i + 1]) return colorspace::sanitizeDegrees(sourceHue + rotations[i]);
  }
  return sourceHue;
}

// Breakpoints for rotatedHue. They must ascend, and the rotation lists passed along with them are
// matched by index.
constexpr std::array<double, 9> kVibrantHues = {0, 41, 61, 101, 131, 181, 251, 301, 360};
constexpr std::array<double, 9> kExpressiveHues = {0, 21, 51, 121, 151, 191, 271, 321, 360};

}  // namespace

// Only hue and chroma are chosen here; tones come later from Builder. Except for fidelity and
// content, the chroma of the source is ignored, so a dull and a vivid seed of the same hue give
// the same palettes.
SchemePalettes schemePalettes(const Hct& source, DynamicSchemeVariant variant) {
  const double h = source.hue();
  const double c = source.chroma();
  // Hue offsets can leave the circle, as h - 50 does for a hue of 20, so the sum of -30 is wrapped
  // to 330 before a palette sees it.
  const auto at = [](double hue, double chroma) { return TonalPalette(colorspace::sanitizeDegrees(hue), chroma); };
  SchemePalettes p;
  // The error palette doesn't depend on the seed or the variant, so errors keep their colour even
  // in a monochrome scheme.
  p.error = TonalPalette(25.0, 84.0);
  switch (variant) {
    case DynamicSchemeVariant::tonalSpot:
      p.primary = at(h, 36), p.secondary = at(h, 16), p.tertiary = at(h + 60, 24);
      p.neutral = at(h, 6), p.neutralVariant = at(h, 8);
      break;
    case DynamicSchemeVariant::neutral:
      p.primary = at(h, 12), p.secondary = at(h, 8), p.tertiary = at(h, 16);
      p.neutral = at(h, 2), p.neutralVariant = at(h, 2);
      break;
    case DynamicSchemeVariant::vibrant:
      // A chroma of 200 is more than any sRGB colour has, so this asks for the most vivid primary
      // the hue allows.
      p.primary = at(h, 200);
      p.secondary = at(rotatedHue(h, kVibrantHues, {18, 15, 10, 12, 15, 18, 15, 12, 12}), 24);
      p.tertiary = at(rotatedHue(h, kVibrantHues, {35, 30, 20, 25, 30, 35, 30, 25, 25}), 32);
      p.neutral = at(h, 10), p.neutralVariant = at(h, 12);
      break;
    case DynamicSchemeVariant::expressive:
      p.primary = at(h + 240, 40);
      p.secondary = at(rotatedHue(h, kExpressiveHues, {45, 95, 45, 20, 45, 90, 45, 45, 45}), 24);
      p.tertiary = at(rotatedHue(h, kExpressiveHues, {120, 120, 20, 45, 20, 15, 20, 120, 120}), 32);
      p.neutral = at(h + 15, 8), p.neutralVariant = at(h + 15, 12);
      break;
    case DynamicSchemeVariant::monochrome:
      p.primary = p.secondary = p.tertiary = p.neutral = p.neutralVariant = at(h, 0);
      break;
    case DynamicSchemeVariant::fidelity:
    case DynamicSchemeVariant::content: {
      p.primary = at(h, c);
      // The larger term wins: a source chroma of 48 gives max(16, 24) = 24, one of 80 gives
      // max(48, 40) = 48. The two terms meet at 64, and the half keeps the result from going
      // negative for dull seeds.
      p.secondary = at(h, std::max(c - 32.0, c * 0.5));
      // The tertiary palette is derived from the source colour instead of a fixed hue step. This
      // choice is the only point where content and fidelity differ.
      const TemperatureCache temperatures(source);
      const Hct tertiary =
          variant == DynamicSchemeVariant::content ? temperatures.analogous(3, 6)[2] : temperatures.complement();
      p.tertiary = TonalPalette::fromHct(fixIfDisliked(tertiary));
      p.neutral = at(h, c / 8.0), p.neutralVariant = at(h, c / 8.0 + 4.0);
      break;
    }
    case DynamicSchemeVariant::rainbow:
      p.primary = at(h, 48), p.secondary = at(h, 16), p.tertiary = at(h + 60, 24);
      p.neutral = at(h, 0), p.neutralVariant = at(h, 0);
      break;
    case DynamicSchemeVariant::fruitSalad:
      p.primary = at(h - 50, 48), p.secondary = at(h - 50, 36), p.tertiary = at(h, 36);
      p.neutral = at(h, 10), p.neutralVariant = at(h, 16);
      break;
  }
  return p;
}

// Adding 5 to both luminances bounds the ratio: equal tones give 1, black against white gives (100
// + 5) / (0 + 5) = 21. Tones outside 0 to 100 are clamped first, and the order of the arguments
// doesn't matter.
double contrastRatioOfTones(double a, double b) {
  const double ya = colorspace::yFromLstar(std::clamp(a, 0.0, 100.0));
  const double yb = colorspace::yFromLstar(std::clamp(b, 0.0, 100.0));
  return (std::max(ya, yb) + 5.0) / (std::min(ya, yb) + 5.0);
}

namespace {
double ratioOfYs(double y1, double y2) { return (std::max(y1, y2) + 5.0) / (std::min(y1, y2) + 5.0); }
}  // namespace

// Solves the contrast formula for the lighter luminance and converts that back to a tone. For tone
// 0 and ratio 4.5 the luminance is 4.5 * 5 - 5 = 17.5, which is tone 48.9, returned as about 49.3.
double lighterTone(double tone, double ratio) {
  if (tone < 0.0 || tone > 100.0) return -1.0;
  const double darkY = colorspace::yFromLstar(tone);
  const double lightY = ratio * (darkY + 5.0) - 5.0;
  const double real = ratioOfYs(lightY, darkY);
  if (real < ratio && std::abs(real - ratio) > 0.04) return -1.0;
  // The 0.4 moves the tone slightly past the exact solution, so the ratio survives small rounding
  // losses. A luminance above 100 gives a tone above 100, which the range check turns into -1.
  const double answer = colorspace::lstarFromY(lightY) + 0.4;
  return answer < 0.0 || answer > 100.0 ? -1.0 : answer;
}

// Mirror of lighterTone. From white at ratio 4.5 the luminance is 105 / 4.5 - 5 = 18.3, tone 49.9,
// returned as about 49.5. A ratio out of reach makes darkY negative; lstarFromY maps that to a
// negative tone, and the range check yields -1.
double darkerTone(double tone, double ratio) {
  if (tone < 0.0 || tone > 100.0) return -1.0;
  const double lightY = colorspace::yFromLstar(tone);
  const double darkY = (lightY + 5.0) / ratio - 5.0;
  const double real = ratioOfYs(lightY, darkY);
  if (real < ratio && std::abs(real - ratio) > 0.04) return -1.0;
  const double answer = colorspace::lstarFromY(darkY) - 0.4;
  return answer < 0.0 || answer > 100.0 ? -1.0 : answer;
}

namespace {
// The tone is rounded first, so 59.4 still counts as below 60 while 59.5 doesn't.
bool prefersLightForeground(double tone) { return std::lround(tone) < 60; }
// Replaces the -1 of lighterTone by white, the furthest this direction goes. White then misses the
// ratio, so the caller has to measure the contrast again.
double lighterOrWhite(double tone, double ratio) {
  const double t = lighterTone(tone, ratio);
  return t < 0 ? 100.0 : t;
}
double darkerOrBlack(double tone, double ratio) {
  const double t = darkerTone(tone, ratio);
  return t < 0 ? 0.0 : t;
}
}  // namespace

// Computes both candidates and measures what they really reach, since either may be the white or
// black fallback. The preferred side wins if it meets the ratio or does no worse than the other.
// For background 55 and ratio 4.5, white reaches only about 3.8, so the dark candidate of about 10
// is returned although tones below 60 prefer light.
double foregroundTone(double backgroundTone, double ratio) {
  const double lighter = lighterOrWhite(backgroundTone, ratio);
  const double darker = darkerOrBlack(backgroundTone, ratio);
  const double lighterRatio = contrastRatioOfTones(lighter, backgroundTone);
  const double darkerRatio = contrastRatioOfTones(darker, backgroundTone);
  if (prefersLightForeground(backgroundTone)) {
    // When both sides miss the ratio and differ by less than 0.1, the light one is kept, so a tiny
    // difference doesn't flip the text to dark.
    const bool negligible = std::abs(lighterRatio - darkerRatio) < 0.1 && lighterRatio < ratio && darkerRatio < ratio;
    return lighterRatio >= ratio || lighterRatio >= darkerRatio || negligible ? lighter : darker;
  }
  return darkerRatio >= ratio || darkerRatio >= lighterRatio ? darker : lighter;
}

namespace {

// Expanded from the same macro list that colorSchemeFromSeed walks, so the names used there exist
// here. The trailing count equals the number of roles and sizes the tone cache.
enum class Role {
#define NORVANE_ROLE_ENUM(name) name,
  NORVANE_COLOR_SCHEME_ROLES(NORVANE_ROLE_ENUM)
#undef NORVANE_ROLE_ENUM
      count
};

enum class PaletteKind { primary, secondary, tertiary, neutral, neutralVariant, error };
// Decides which member of a pair stays closer to the surface behind it: nearer takes a, lighter
// takes a in a light scheme and b in a dark one.
enum class Polarity { nearer, lighter };

// Two roles whose tones are solved together. delta is the distance wanted between them;
// stayTogether moves both out of tones 50 to 59 when the farther one lands there, not just that
// one.
struct Pair {
  Role a, b;
  double delta;
  Polarity polarity;
  bool stayTogether;
};

// One generated scheme in the making: the tone of each role, computed once.
class Builder {
 public:
  // palettes_ is built from source_, so source_ must stay declared before it: members are
  // initialised in declaration order, whatever the order written here.
  Builder(QRgb seed, bool dark, DynamicSchemeVariant variant)
      : source_(Hct::fromArgb(seed)), dark_(dark), variant_(variant), palettes_(schemePalettes(source_, variant)) {}

  QColor color(Role role) { return QColor::fromRgb(palette(definition(role).palette).tone(tone(role))); }

 private:
  // The recipe for one role. Without a background the initial tone is final. A recipe with a pair
  // must also name a background, because computeTone dereferences it there without a check.
  struct Definition {
    PaletteKind palette;
    double initialTone;
    bool isBackground = false;
    std::optional<Role> background;
    std::optional<Role> secondBackground;
    double contrast = 1.0;  // the ratio wanted against the background
    std::optional<Pair> pair;
  };

  bool mono() const { return variant_ == DynamicSchemeVariant::monochrome; }
  bool fidelity() const {
    return variant_ == DynamicSchemeVariant::fidelity || variant_ == DynamicSchemeVariant::content;
  }
  double pick(double darkTone, double lightTone) const { return dark_ ? darkTone : lightTone; }
  // The neutral surface closest in tone to the text: 24 in a dark scheme, above the highest
  // container's 22, and 87 in a light one, below its 90. Contrast reached against it therefore
  // also holds on the other neutral surfaces.
  Role highestSurface() const { return dark_ ? Role::surfaceBright : Role::surfaceDim; }

  const TonalPalette& palette(PaletteKind kind) const {
    switch (kind) {
      case PaletteKind::primary:
        return palettes_.primary;
      case PaletteKind::secondary:
        return palettes_.secondary;
      case PaletteKind::tertiary:
        return palettes_.tertiary;
      case PaletteKind::neutral:
        return palettes_.neutral;
      case PaletteKind::neutralVariant:
        return palettes_.neutralVariant;
      case PaletteKind::error:
        return palettes_.error;
    }
    return palettes_.neutral;
  }

  // A secondary container of the fidelity variants: from tone 90 (30 dark),
  // the tone towards white (black) whose chroma comes closest to the palette's.
  double desiredChromaTone(const TonalPalette& p, double start, bool byDecreasingTone) const {
    // A light scheme steps down from 90 and a dark one up from 30, one tone at a time. Hct::from
    // delivers less chroma than asked where sRGB can't hold it, and that shortfall drives the
    // search. It stops within 0.4 of the wanted chroma, or once the chroma falls below the peak
    // seen so far. A starting tone that already holds the chroma is returned unchanged.
    double answer = start;
    Hct closest = Hct::from(p.hue(), p.chroma(), start);
    if (closest.chroma() < p.chroma()) {
      double peak = closest.chroma();
      while (closest.chroma() < p.chroma()) {
        answer += byDecreasingTone ? -1.0 : 1.0;
        const Hct candidate = Hct::from(p.hue(), p.chroma(), answer);
        if (peak > candidate.chroma()) break;
        if (std::abs(candidate.chroma() - p.chroma()) < 0.4) break;
        if (std::abs(candidate.chroma() - p.chroma()) < std::abs(closest.chroma() - p.chroma())) closest = candidate;
        peak = std::max(peak, candidate.chroma());
      }
    }
    return answer;
  }

  // Recipes can themselves ask for tones: in the fidelity variants the text roles on containers
  // call tone() for their container. A container's recipe must therefore not depend on its text
  // role, or the recursion wouldn't end.
  Definition definition(Role role) {
    using P = PaletteKind;
    // Each pair is attached to both of its members, and computeTone settles both tones but returns
    // the one asked for. Both recipes must carry the same pair, or the two roles would be solved
    // under different rules.
    const Pair primaryPair{Role::primaryContainer, Role::primary, 10, Polarity::nearer, false};
    const Pair secondaryPair{Role::secondaryContainer, Role::secondary, 10, Polarity::nearer, false};
    const Pair tertiaryPair{Role::tertiaryContainer, Role::tertiary, 10, Polarity::nearer, false};
    const Pair errorPair{Role::errorContainer, Role::error, 10, Polarity::nearer, false};
    const Pair primaryFixedPair{Role::primaryFixed, Role::primaryFixedDim, 10, Polarity::lighter, true};
    const Pair secondaryFixedPair{Role::secondaryFixed, Role::secondaryFixedDim, 10, Polarity::lighter, true};
    const Pair tertiaryFixedPair{Role::tertiaryFixed, Role::tertiaryFixedDim, 10, Polarity::lighter, true};
    const Role hs = highestSurface();
    switch (role) {
      // Surfaces name no background, so their listed tones are final and the recursion ends with
      // them.
      case Role::background:
      case Role::surface:
        return {P::neutral, pick(6, 98), true};
      case Role::onBackground:
        return {P::neutral, pick(90, 10), false, Role::background, {}, 3.0};
      case Role::surfaceDim:
        return {P::neutral, pick(6, 87), true};
      case Role::surfaceBright:
        return {P::neutral, pick(24, 98), true};
      case Role::surfaceContainerLowest:
        return {P::neutral, pick(4, 100), true};
      case Role::surfaceContainerLow:
        return {P::neutral, pick(10, 96), true};
      case Role::surfaceContainer:
        return {P::neutral, pick(12, 94), true};
      case Role::surfaceContainerHigh:
        return {P::neutral, pick(17, 92), true};
      case Role::surfaceContainerHighest:
        return {P::neutral, pick(22, 90), true};
      case Role::onSurface:
        return {P::neutral, pick(90, 10), false, hs, {}, 4.5};
      case Role::surfaceVariant:
        return {P::neutralVariant, pick(30, 90), true};
      case Role::onSurfaceVariant:
        return {P::neutralVariant, pick(80, 30), false, hs, {}, 3.0};
      case Role::inverseSurface:
        return {P::neutral, pick(90, 20)};
      case Role::onInverseSurface:
        return {P::neutral, pick(20, 95), false, Role::inverseSurface, {}, 4.5};
      case Role::outline:
        return {P::neutralVariant, pick(60, 50), false, hs, {}, 1.5};
      case Role::outlineVariant:
        // A wanted contrast of 1.0 is met by any two tones, so this role keeps its 30 or 80. The
        // containers below use the same value and are moved only by their pair.
        return {P::neutralVariant, pick(30, 80), false, hs, {}, 1.0};
      case Role::shadow:
      case Role::scrim:
        return {P::neutral, 0};
      case Role::surfaceTint:
        return {P::primary, pick(80, 40), true};

      case Role::primary:
        return {P::primary, mono() ? pick(100, 0) : pick(80, 40), true, hs, {}, 3.0, primaryPair};
      case Role::onPrimary:
        return {P::primary, mono() ? pick(10, 90) : pick(20, 100), false, Role::primary, {}, 4.5};
      case Role::primaryContainer:
        // The fidelity variants take the seed's own tone, and their primary palette has its hue
        // and chroma, so the container reproduces the seed unless the pair rule has to move it.
        return {P::primary, fidelity() ? source_.tone() : mono() ? pick(85, 25) : pick(30, 90), true, hs, {}, 1.0,
                primaryPair};
      case Role::onPrimaryContainer:
        // In the fidelity variants the container may have nearly any tone, so a fixed 90 or 10
        // could be unreadable on it; the start is derived from the container's settled tone
        // instead.
        return {P::primary,
                fidelity() ? foregroundTone(tone(Role::primaryContainer), 4.5) : mono() ? pick(0, 100) : pick(90, 10),
                false,
                Role::primaryContainer,
                {},
                4.5};
      case Role::inversePrimary:
        return {P::primary, pick(40, 80), false, Role::inverseSurface, {}, 3.0};

      case Role::secondary:
        return {P::secondary, pick(80, 40), true, hs, {}, 3.0, secondaryPair};
      case Role::onSecondary:
        return {P::secondary, mono() ? pick(10, 100) : pick(20, 100), false, Role::secondary, {}, 4.5};
      case Role::secondaryContainer: {
        double t = pick(30, 90);
        if (mono())
          t = pick(30, 85);
        else if (fidelity())
          t = desiredChromaTone(palettes_.secondary, t, !dark_);
        return {P::secondary, t, true, hs, {}, 1.0, secondaryPair};
      }
      case Role::onSecondaryContainer:
        return {P::secondary, fidelity() ? foregroundTone(tone(Role::secondaryContainer), 4.5) : pick(90, 10),
                false,        Role::secondaryContainer,
                {},           4.5};

      case Role::tertiary:
        return {P::tertiary, mono() ? pick(90, 25) : pick(80, 40), true, hs, {}, 3.0, tertiaryPair};
      case Role::onTertiary:
        return {P::tertiary, mono() ? pick(10, 90) : pick(20, 100), false, Role::tertiary, {}, 4.5};
      case Role::tertiaryContainer: {
        // Monochrome starts at 60 or 49, just outside the avoided middle range. The fidelity
        // variants start from the seed's tone, passed through fixIfDisliked.
        double t = pick(30, 90);
        if (mono())
          t = pick(60, 49);
        else if (fidelity())
          t = fixIfDisliked(palettes_.tertiary.hct(source_.tone())).tone();
        return {P::tertiary, t, true, hs, {}, 1.0, tertiaryPair};
      }
      case Role::onTertiaryContainer:
        return {P::tertiary,
                mono() ? pick(0, 100) : fidelity() ? foregroundTone(tone(Role::tertiaryContainer), 4.5) : pick(90, 10),
                false,
                Role::tertiaryContainer,
                {},
                4.5};

      case Role::error:
        return {P::error, pick(80, 40), true, hs, {}, 3.0, errorPair};
      case Role::onError:
        return {P::error, pick(20, 100), false, Role::error, {}, 4.5};
      case Role::errorContainer:
        return {P::error, pick(30, 90), true, hs, {}, 1.0, errorPair};
      case Role::onErrorContainer:
        return {P::error, pick(90, 10), false, Role::errorContainer, {}, 4.5};

      case Role::primaryFixed:
        return {P::primary, mono() ? 40.0 : 90.0, true, hs, {}, 1.0, primaryFixedPair};
      case Role::primaryFixedDim:
        return {P::primary, mono() ? 30.0 : 80.0, true, hs, {}, 1.0, primaryFixedPair};
      case Role::onPrimaryFixed:
        // Fixed roles have the same starting tones in light and dark schemes. Their text has to be
        // readable on both the dim and the plain role, hence the two backgrounds.
        return {P::primary, mono() ? 100.0 : 10.0, false, Role::primaryFixedDim, Role::primaryFixed, 4.5};
      case Role::onPrimaryFixedVariant:
        return {P::primary, mono() ? 90.0 : 30.0, false, Role::primaryFixedDim, Role::primaryFixed, 3.0};
      case Role::secondaryFixed:
        return {P::secondary, mono() ? 80.0 : 90.0, true, hs, {}, 1.0, secondaryFixedPair};
      case Role::secondaryFixedDim:
        return {P::secondary, mono() ? 70.0 : 80.0, true, hs, {}, 1.0, secondaryFixedPair};
      case Role::onSecondaryFixed:
        return {P::secondary, 10.0, false, Role::secondaryFixedDim, Role::secondaryFixed, 4.5};
      case Role::onSecondaryFixedVariant:
        return {P::secondary, mono() ? 25.0 : 30.0, false, Role::secondaryFixedDim, Role::secondaryFixed, 3.0};
      case Role::tertiaryFixed:
        return {P::tertiary, mono() ? 40.0 : 90.0, true, hs, {}, 1.0, tertiaryFixedPair};
      case Role::tertiaryFixedDim:
        return {P::tertiary, mono() ? 30.0 : 80.0, true, hs, {}, 1.0, tertiaryFixedPair};
      case Role::onTertiaryFixed:
        return {P::tertiary, mono() ? 100.0 : 10.0, false, Role::tertiaryFixedDim, Role::tertiaryFixed, 4.5};
      case Role::onTertiaryFixedVariant:
        return {P::tertiary, mono() ? 90.0 : 30.0, false, Role::tertiaryFixedDim, Role::tertiaryFixed, 3.0};
      // count is a size, not a role. A role added to the list without a case here would also end
      // at the tone 0 neutral below.
      case Role::count:
        break;
    }
    return {P::neutral, 0};
  }

  double tone(Role role) {
    // The reference stays valid while computeTone recurses and fills other entries, because a
    // std::array doesn't reallocate. An entry is written only once its tone is complete, so a
    // cycle between roles would recurse without end.
    auto& cached = tones_[static_cast<std::size_t>(role)];
    if (!cached) cached = computeTone(role);
    return *cached;
  }

  // A role's own tone when it keeps its contrast with its background,
  // otherwise the nearest tone that does; a container and its accent keep
  // their tones at least `delta` apart; backgrounds avoid tones 50 to 59,
  // whose contrast with both black and white is poor.
  double computeTone(Role role) {
    const Definition def = definition(role);
    if (def.pair) {
      const Pair& pair = *def.pair;
      const double bgTone = tone(*def.background);
      const bool aIsNearer = pair.polarity == Polarity::nearer || !dark_;
      const Role nearer = aIsNearer ? pair.a : pair.b;
      const Role farther = aIsNearer ? pair.b : pair.a;
      // Direction from the nearer role to the farther one: up in a dark scheme, down in a light
      // one. Multiplying by it lets one comparison serve both.
      const double expansion = dark_ ? 1.0 : -1.0;
      // Works from the recipe's initial tone and doesn't call tone() for the partner, which would
      // send the two members into each other endlessly.
      const auto reach = [&](Role r) {
        const Definition d = definition(r);
        return contrastRatioOfTones(bgTone, d.initialTone) >= d.contrast ? d.initialTone
                                                                         : foregroundTone(bgTone, d.contrast);
      };
      double nTone = reach(nearer);
      double fTone = reach(farther);
      // The farther role gives way first. For pure blue in a light content scheme the container
      // has the seed's tone 32.3 and primary starts at 40, on the wrong side, so primary becomes
      // 32.3 - 10 = 22.3.
      if ((fTone - nTone) * expansion < pair.delta) {
        fTone = std::clamp(nTone + pair.delta * expansion, 0.0, 100.0);
        // At the end of the scale the clamp eats into the distance, and the nearer role has to
        // move instead. A white seed in a dark content scheme has its container at 100, so primary
        // is clamped to 100 and the container drops to 90.
        if ((fTone - nTone) * expansion < pair.delta) nTone = std::clamp(fTone - pair.delta * expansion, 0.0, 100.0);
      }
      // Puts the nearer role at the edge of the avoided range and restores the distance. In a
      // light scheme, a container at 55 with its accent at 40 becomes 49, and the accent 39.
      const auto leaveMiddle = [&] {
        nTone = expansion > 0 ? 60.0 : 49.0;
        fTone = expansion > 0 ? std::max(fTone, nTone + pair.delta) : std::min(fTone, nTone - pair.delta);
      };
      if (50.0 <= nTone && nTone < 60.0) {
        leaveMiddle();
      } else if (50.0 <= fTone && fTone < 60.0) {
        // Fixed pairs move as a unit. Elsewhere the farther role alone steps on, away from the
        // nearer one, so their distance grows.
        if (pair.stayTogether)
          leaveMiddle();
        else
          fTone = expansion > 0 ? 60.0 : 49.0;
      }
      return role == nearer ? nTone : fTone;
    }

    double answer = def.initialTone;
    if (!def.background) return answer;
    const double bgTone = tone(*def.background);
    if (contrastRatioOfTones(bgTone, answer) < def.contrast) answer = foregroundTone(bgTone, def.contrast);
    if (def.isBackground && 50.0 <= answer && answer < 60.0)
      answer = contrastRatioOfTones(49.0, bgTone) >= def.contrast ? 49.0 : 60.0;
    // Here answer may already have been adjusted to the first background; it's kept only if it
    // clears both.
    if (def.secondBackground) {
      const double bg2 = tone(*def.secondBackground);
      const double upper = std::max(bgTone, bg2), lower = std::min(bgTone, bg2);
      if (contrastRatioOfTones(upper, answer) >= def.contrast && contrastRatioOfTones(lower, answer) >= def.contrast)
        return answer;
      // A tone far enough above the lighter background also clears the darker one, and the reverse
      // holds for dark text, so one bound per direction is enough.
      const double light = lighterTone(upper, def.contrast);
      const double darkT = darkerTone(lower, def.contrast);
      // One background below 60 is enough to choose light text, with white when no tone reaches
      // the ratio. Otherwise a side that alone is reachable wins, and dark is taken when both or
      // neither are.
      if (prefersLightForeground(bgTone) || prefersLightForeground(bg2)) return light < 0 ? 100.0 : light;
      if ((light >= 0) != (darkT >= 0)) return light >= 0 ? light : darkT;
      return darkT < 0 ? 0.0 : darkT;
    }
    return answer;
  }

  Hct source_;
  bool dark_;
  DynamicSchemeVariant variant_;
  SchemePalettes palettes_;
  std::array<std::optional<double>, static_cast<std::size_t>(Role::count)> tones_;
};

}  // namespace

// Each call has its own Builder, so cached tones don't mix between seeds or variants. The macro
// writes one assignment per role; the order of the list doesn't matter, since tones are computed
// on demand.
ColorScheme colorSchemeFromSeed(QRgb seed, bool dark, DynamicSchemeVariant variant) {
  Builder builder(seed, dark, variant);
  ColorScheme scheme;
  scheme.dark = dark;
#define NORVANE_ROLE_COLOR(name) scheme.name = builder.color(Role::name);
  NORVANE_COLOR_SCHEME_ROLES(NORVANE_ROLE_COLOR)
#undef NORVANE_ROLE_COLOR
  return scheme;
}

}  // namespace norvane::theme
