// The colour scheme generated from a seed colour: the variant decides the
// hue and chroma of six tonal palettes, and each role takes a tone of its
// palette, adjusted until it keeps its contrast with the role behind it.
#pragma once

#include <QRgb>

#include "app/enum/enums.h"
#include "app/theme/color_scheme.h"
#include "app/theme/hct.h"
#include "app/theme/tonal_palette.h"

namespace norvane::theme {

struct SchemePalettes {
  TonalPalette primary, secondary, tertiary, neutral, neutralVariant, error;
};

SchemePalettes schemePalettes(const Hct& source, DynamicSchemeVariant variant);

// Standard contrast; `dark` picks the dark tones.
ColorScheme colorSchemeFromSeed(QRgb seed, bool dark, DynamicSchemeVariant variant);

// Contrast between two tones (1 to 21), and the tone nearest to `tone`
// reaching `ratio` against it: lighter (−1 when none) or darker (−1).
double contrastRatioOfTones(double a, double b);
double lighterTone(double tone, double ratio);
double darkerTone(double tone, double ratio);
// The lighter or darker tone reaching `ratio` against the background tone,
// preferring light text on backgrounds below tone 60.
double foregroundTone(double backgroundTone, double ratio);

}  // namespace norvane::theme
