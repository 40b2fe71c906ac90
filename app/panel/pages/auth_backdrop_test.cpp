// The brand panel's gradient and shapes, and what the family's pages share
// about the carousel.
#include "app/panel/pages/auth_backdrop.h"

#include <gtest/gtest.h>

#include <QImage>

#include "app/panel/pages/auth_carousel.h"
#include "app/theme/client_theme.h"
#include "app/theme/color_ext.h"

namespace norvane::panel {
namespace {

ColorScheme schemeFor(bool dark) { return theme::clientTheme(0xFF4A90E2, dark, DynamicSchemeVariant::content, false); }

TEST(AuthBackdrop, LightGradientIsDarkAndTintedFromThePrimary) {
  const ColorScheme s = schemeFor(false);
  const auto colors = authLeftPanelGradientColors(s, false);
  EXPECT_NEAR(colors[0].lightnessF(), 0.14, 0.01);
  EXPECT_NEAR(colors[2].lightnessF(), 0.24, 0.01);
  EXPECT_NEAR(colors[0].hslHueF(), s.primary.hslHueF(), 0.01);
  EXPECT_NEAR(colors[0].hslSaturationF(), std::min(1.0, s.primary.hslSaturationF() + 0.08), 0.02);
  EXPECT_NEAR(colors[2].hslSaturationF(), s.primary.hslSaturationF() * 0.86, 0.02);
}

TEST(AuthBackdrop, DarkGradientStaysNearTheSurfaces) {
  // Each colour is a light wash of a role over a container surface: closer
  // to the surface than to the role.
  const ColorScheme s = schemeFor(true);
  const auto colors = authLeftPanelGradientColors(s, true);
  const std::pair<QColor, QColor> layers[] = {{s.primary, s.surfaceContainerHighest},
                                              {s.secondary, s.surfaceContainerHigh},
                                              {authDarkAccentColor(s), s.surfaceContainer}};
  for (int i = 0; i < 3; ++i) {
    const auto [role, surface] = layers[i];
    const double toSurface = std::abs(colors[i].lightnessF() - surface.lightnessF());
    const double toRole = std::abs(colors[i].lightnessF() - role.lightnessF());
    EXPECT_LT(toSurface, toRole / 3) << i;
  }
  EXPECT_GT(colors[0].blueF(), s.surfaceContainerHighest.blueF()) << "tinted towards the blue primary";
}

// The narrow hero's API-route globe takes the light fixed tones of its
// kind's colour (white when unconfigured): each stands out from every colour
// of the hero's gradient by the 3:1 that a meaningful icon needs, in both
// themes and for any seed.
TEST(AuthBackdrop, HeroRouteIconStandsOutOfTheGradient) {
  const QRgb seeds[] = {theme::kDefaultAccent, 0xFF000000, 0xFFFFFFFF, 0xFFFFFF00, 0xFF00FF00, 0xFFB00020};
  for (QRgb seed : seeds)
    for (const bool dark : {false, true}) {
      const ColorScheme s = theme::clientTheme(seed, dark, DynamicSchemeVariant::content, false);
      const std::pair<const char*, QColor> icons[] = {{"direct", s.primaryFixed},
                                                      {"checking", s.secondaryFixed},
                                                      {"proxy", s.tertiaryFixed},
                                                      {"unconfigured", QColor(Qt::white)}};
      for (const QColor& backdrop : authLeftPanelGradientColors(s, dark))
        for (const auto& [kind, icon] : icons)
          EXPECT_GE(theme::contrastRatio(icon, backdrop), 3.0)
              << kind << (dark ? " dark" : " light") << " seed " << std::hex << seed << ": "
              << theme::hex(icon).toStdString() << " on " << theme::hex(backdrop).toStdString();
    }
}

TEST(AuthBackdrop, ShapesAreDrawnAtTheirOpacities) {
  // The first circle's centre lies on the wash's clear middle line in a
  // square: its alpha is the circle's opacity.
  for (const bool dark : {false, true}) {
    for (const bool ready : {false, true}) {
      QImage image(200, 200, QImage::Format_ARGB32);
      image.fill(Qt::transparent);
      QPainter painter(&image);
      paintAuthDecor(painter, image.size(), schemeFor(dark), dark, ready);
      painter.end();
      const double expected = authDecorOpacities(dark, ready).firstCircle;
      EXPECT_NEAR(image.pixelColor(20, 20).alphaF(), expected, 0.02) << dark << ready;
    }
  }
  // Nothing on an empty area.
  QImage none(1, 1, QImage::Format_ARGB32);
  none.fill(Qt::transparent);
  QPainter painter(&none);
  paintAuthDecor(painter, QSizeF(0, 0), schemeFor(false), false, false);
  EXPECT_EQ(none.pixelColor(0, 0).alpha(), 0);
}

TEST(AuthCarousel, SharedMarksFollowTheList) {
  const QStringList links{"http://a/1.png", "http://a/2.png"};
  AuthCarouselMemory memory;
  EXPECT_TRUE(memory.follow(links));
  EXPECT_FALSE(memory.follow(links)) << "the same list";
  EXPECT_TRUE(memory.markShown());
  EXPECT_TRUE(memory.ready());
  EXPECT_FALSE(memory.follow(QStringList(links))) << "the same links in the same order";
  EXPECT_TRUE(memory.ready());
  EXPECT_TRUE(memory.follow({links[1], links[0]})) << "another order starts afresh";
  EXPECT_FALSE(memory.ready());

  // Failed only once every picture failed; a second report of one is ignored.
  EXPECT_FALSE(memory.markFailed(0));
  EXPECT_FALSE(memory.markFailed(0));
  EXPECT_FALSE(memory.failed());
  EXPECT_TRUE(memory.markFailed(1));
  EXPECT_TRUE(memory.failed());
  EXPECT_FALSE(memory.markShown()) << "a failed list is not shown";
  // A new sign-in page tries again; so does a changed list.
  EXPECT_TRUE(memory.retryFailed());
  EXPECT_FALSE(memory.failed());
  EXPECT_FALSE(memory.markFailed(1));
  EXPECT_TRUE(memory.markFailed(0));
  EXPECT_TRUE(memory.follow(links));
  EXPECT_FALSE(memory.failed());
  EXPECT_NE(carouselFingerprint(links), carouselFingerprint({links[1], links[0]}));
}

}  // namespace
}  // namespace norvane::panel
