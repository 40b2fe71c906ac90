// The kit's text colours read on the surfaces they are drawn on (WCAG AA,
// 4.5:1 for body text) in the light and the dark theme, pure black included,
// whatever seed colour and scheme variant the user picked.
#include <gtest/gtest.h>

#include <functional>

#include "app/theme/client_theme.h"
#include "app/theme/color_ext.h"
#include "app/widgets/card_style.h"

namespace norvane::widgets {
namespace {

using theme::ColorScheme;
using V = DynamicSchemeVariant;
using Pick = std::function<QColor(const ColorScheme&)>;

// Both colours are functions of the scheme instead of fixed values, so one row can be measured
// again in every theme the test generates.
struct Pair {
  const char* where;  // the kit's place that draws the text on the surface
  Pick text;
  Pick surface;
};

// These three fit cardBackground to the one-argument shape of Pick, so the card rows measure the
// colour the card code itself computes, not a copy of its rule kept here.
QColor plainCard(const ColorScheme& s) { return cardBackground(s, CardType::plain, false, {}); }
QColor filledCard(const ColorScheme& s) { return cardBackground(s, CardType::filled, false, {}); }
QColor selectedCard(const ColorScheme& s) { return cardBackground(s, CardType::plain, true, {}); }

// A row must pair states that occur together: cardForeground(s, true) belongs with selectedCard,
// and cardForeground(s, false) with the plain and filled cards.
const Pair kPairs[] = {
    {"page text", [](auto& s) { return s.onSurface; }, [](auto& s) { return s.surface; }},
    {"page secondary text", [](auto& s) { return s.onSurfaceVariant; }, [](auto& s) { return s.surface; }},
    {"dialog title", [](auto& s) { return s.onSurface; }, [](auto& s) { return s.surfaceContainerLow; }},
    {"message dialog body", [](auto& s) { return s.onSurfaceVariant; }, [](auto& s) { return s.surfaceContainerLow; }},
    {"dialog actions", [](auto& s) { return s.primary; }, [](auto& s) { return s.surfaceContainerLow; }},
    {"card text", [](auto& s) { return s.onSurface; }, plainCard},
    {"card label", [](auto& s) { return cardForeground(s, false); }, plainCard},
    {"card flat button (theme page)", [](auto& s) { return s.primary; }, plainCard},
    {"filled card label", [](auto& s) { return cardForeground(s, false); }, filledCard},
    {"selected card label", [](auto& s) { return cardForeground(s, true); }, selectedCard},
    {"filled button", [](auto& s) { return s.onPrimary; }, [](auto& s) { return s.primary; }},
    {"accent text on the page", [](auto& s) { return s.primary; }, [](auto& s) { return s.surface; }},
    {"field error", [](auto& s) { return s.error; }, [](auto& s) { return s.surface; }},
    {"error banner", [](auto& s) { return s.onErrorContainer; }, [](auto& s) { return s.errorContainer; }},
    {"account card", [](auto& s) { return s.onSurfaceVariant; }, [](auto& s) { return s.surfaceContainerLow; }},
    {"expiry chip", [](auto& s) { return s.onSurface; }, [](auto& s) { return s.surfaceContainerHighest; }},
};

// Seven seeds, nine variants and three modes (light, dark, pure black) give 189 schemes, and
// sixteen pairs make 3024 ratios. A new row in kPairs is thus checked in 189 schemes with no
// further code.
TEST(KitTextContrast, EveryTextColourReadsOnItsSurface) {
  // The default accent, the extremes and strong hues that stress the tones.
  const QRgb seeds[] = {theme::kDefaultAccent, 0xFF000000, 0xFFFFFFFF, 0xFF6750A4, 0xFFFFFF00, 0xFF00FF00, 0xFFB00020};
  const V variants[] = {V::tonalSpot,  V::fidelity, V::monochrome, V::neutral,   V::vibrant,
                        V::expressive, V::content,  V::rainbow,    V::fruitSalad};
  for (QRgb seed : seeds)
    for (V variant : variants)
      for (const bool dark : {false, true})
        for (const bool pureBlack : {false, true}) {
          // Pure black is tested as a form of the dark theme, so of the four flag combinations
          // light with pure black is dropped.
          if (pureBlack && !dark) continue;
          const ColorScheme s = theme::clientTheme(seed, dark, variant, pureBlack);
          for (const Pair& pair : kPairs) {
            // WCAG ratios run from 1 for equal colours to 21 for black on white; exactly 4.5
            // passes.
            const double ratio = theme::contrastRatio(pair.text(s), pair.surface(s));
            // EXPECT, not ASSERT, lets the loops go on after a failure, so one run lists every
            // failing pair. std::dec follows the seed because std::hex stays in force and would
            // also print the variant's number in hex.
            EXPECT_GE(ratio, 4.5) << pair.where << ", seed " << std::hex << seed << std::dec << ", variant "
                                  << static_cast<int>(variant)
                                  << (dark ? (pureBlack ? ", pure black" : ", dark") : ", light") << ": "
                                  << theme::hex(pair.text(s)).toStdString() << " on "
                                  << theme::hex(pair.surface(s)).toStdString();
          }
        }
}

}  // namespace
}  // namespace norvane::widgets
