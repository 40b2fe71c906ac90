/*
 * Checks the empty-state pictures from their SVG text to the laid-out widget: colour placeholders
 * in the assets are replaced from a scheme, the frame takes a tint that depends on the theme mode,
 * and NullStatus places picture and label. The theme is one shared instance, so the fixture
 * returns it to light after each test.
 */
#include <QQuickItem>

#include "app/theme/theme.h"
#include "app/widgets/qml_test_fixture.h"
#include "app/widgets/theme_aware_svg.h"

namespace norvane::widgets {
namespace {

TEST(ThemedSvg, ReplacesOnlyTheExactUpperCasePlaceholders) {
  theme::ColorScheme scheme;
  scheme.surfaceContainerHigh = QColor(0x11, 0x22, 0x33);
  scheme.primary = QColor(0xAA, 0xBB, 0xCC);
  scheme.surface = QColor(0x01, 0x02, 0x03);
  scheme.outlineVariant = QColor(0xFE, 0xDC, 0xBA);
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(<rect fill="#E8DEF8"/><path stroke="#6750A4"/>)", R"(<rect fill="#112233"/><path stroke="#aabbcc"/>)"},
      {R"(fill="#FDF7FF" stroke="#C4C7C5")", R"(fill="#010203" stroke="#fedcba")"},
      {R"(fill="#6750a4" stroke="#e8def8")", R"(fill="#6750a4" stroke="#e8def8")"},
  };
  // Placeholders match in upper case only, and the colours put in come out in lower case. The
  // third case therefore passes through unchanged.
  for (const Case& c : cases) EXPECT_EQ(themedSvg(c.in, scheme), QByteArray(c.out)) << c.in;
}

TEST(ThemedSvg, EveryEmptyPictureFollowsTheTheme) {
  for (const char* name : {"log", "proxy", "data", "profile", "script", "rule", "connection"}) {
    const QByteArray text = assetText(QStringLiteral("assets/images/empty/%1.svg").arg(QLatin1String(name)));
    ASSERT_FALSE(text.isEmpty()) << name;
    // A picture lacking one of these exact spellings would keep a fixed colour there in every
    // theme.
    for (const char* placeholder : {"#E8DEF8", "#6750A4", "#FDF7FF", "#C4C7C5"})
      EXPECT_TRUE(text.contains(placeholder)) << name << " " << placeholder;
  }
  EXPECT_TRUE(assetText(QStringLiteral("assets/images/empty/missing.svg")).isEmpty());
}

class NullStatusTest : public QmlTest {
 protected:
  // A mode left at dark would carry over into later tests that use the theme.
  void TearDown() override {
    QmlTest::TearDown();
    theme::Theme::instance()->setThemeMode(QStringLiteral("light"));
  }
  QColor frameColour() const { return root_->property("color").value<QColor>(); }
};

TEST_F(NullStatusTest, FrameIsTwiceAsTintedInTheDarkTheme) {
  auto* theme = theme::Theme::instance();
  const auto tintOf = [&](const char* mode) {
    theme->setThemeMode(QString::fromLatin1(mode));
    // Loaded after the mode is set, so the frame is made under the theme being measured.
    load("EmptyIllustrationFrame { objectName: \"frame\"; assetPath: \"assets/images/empty/log.svg\" }");
    const theme::ColorScheme& s = theme->colorScheme();
    // How far the frame went from the container towards the primary colour.
    return (frameColour().redF() - s.surfaceContainerLow.redF()) / (s.primary.redF() - s.surfaceContainerLow.redF());
  };
  EXPECT_NEAR(tintOf("light"), 0.07, 0.01);
  EXPECT_NEAR(tintOf("dark"), 0.14, 0.01);
}

TEST_F(NullStatusTest, PictureAboveTheLabelWithAnErrorIconForAMissingAsset) {
  load(R"(
NullStatus {
  label: "No rules"
  illustration: Component { EmptyIllustrationFrame { assetPath: "assets/images/empty/nothing.svg" } }
}
)",
       {400, 600});
  // The asset does not exist, so the error icon stands in for the picture.
  EXPECT_TRUE(find("emptyPictureError")->isVisible());
  EXPECT_FALSE(find("emptyPicture")->isVisible());
  EXPECT_EQ(find("nullStatusLabel")->property("text").toString(), "No rules");

  load(R"(NullStatus { label: "No logs"; illustration: LogEmptyIllustration {} })", {400, 600});
  auto* content = find("nullStatusContent");
  EXPECT_TRUE(find("emptyPicture")->isVisible());
  EXPECT_GT(find("emptyPicture")->width(), 0);
  // 37.5 % of the free height above the content.
  EXPECT_NEAR(content->y(), (600 - content->height()) * 0.375, 0.5);
  EXPECT_NEAR(content->x(), (400 - content->width()) / 2, 0.5);
}

}  // namespace
}  // namespace norvane::widgets
