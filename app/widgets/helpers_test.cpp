/*
 * Tests the kit's smaller components by loading them from QML, finding their parts by object name
 * and reading properties or pixels. Scheme colours are compared with what the theme itself
 * computes, not with fixed values. The theme, the kit and the image cache are shared objects that
 * outlive a test, so the test that changes the theme's seed and mode sets them again before it
 * ends. Tests of focus first wait for an active window, and the hover test polls, as hover arrives
 * with a delay.
 */
#include <QBuffer>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QQuickItem>
#include <QTemporaryDir>

#include "app/theme/client_theme.h"
#include "app/theme/theme.h"
#include "app/widgets/image_cache.h"
#include "app/widgets/kit.h"
#include "app/widgets/kit_fonts.h"
#include "app/widgets/qml_test_fixture.h"

namespace norvane::widgets {
namespace {

class HelpersTest : public QmlTest {
 protected:
  void SetUp() override {
    QmlTest::SetUp();
    ASSERT_TRUE(cacheDir_.isValid());
    // The cache is shared, so each test points it at a fresh directory, which goes away with the
    // fixture.
    ImageFileCache::instance().setDirectory(cacheDir_.path());
  }
  QTemporaryDir cacheDir_;
};

TEST_F(HelpersTest, TheKitsFontNamesResolveToTheInstalledFonts) {
  Kit::instance();  // maps the names
  const struct {
    const char* name;
    const char* family;
  } cases[] = {{kIconFontFamily, "Material Icons"}, {kEmojiFontFamily, "Noto Color Emoji"}};
  for (const auto& c : cases) {
    // Without the font Qt would pick a substitute, and the comparison would fail for a reason that
    // has nothing to do with the mapping.
    if (!QFontDatabase::families().contains(QString::fromLatin1(c.family))) {
      GTEST_SKIP() << c.family << " is not installed (scripts/packages.txt lists its package)";
    }
    // QFontInfo tells the family really used, whereas QFont would just repeat the name asked for.
    EXPECT_EQ(QFontInfo(QFont(QString::fromLatin1(c.name))).family(), QString::fromLatin1(c.family)) << c.name;
  }
}

TEST_F(HelpersTest, EmojiTextDrawsOnlyTheEmojiInTheEmojiFont) {
  load(R"(EmojiText { source: "🇯🇵 Tokyo <01> & 🚀"; maxLines: 1 })");
  // The angle brackets and the ampersand of the source are escaped, so only the font tags act as
  // markup.
  EXPECT_EQ(root_->property("text").toString(),
            "<font face=\"Twemoji\">🇯🇵</font> Tokyo &lt;01&gt; &amp; <font face=\"Twemoji\">🚀</font>");
  EXPECT_EQ(root_->property("maximumLineCount").toInt(), 1);
  // Plain text stays one plain run.
  root_->setProperty("source", "plain");
  EXPECT_EQ(root_->property("text").toString(), "plain");
}

TEST_F(HelpersTest, TargetIconPicksGlyphInlinePictureOrCachedAddress) {
  // A 2 × 2 PNG, inline.
  QImage red(2, 2, QImage::Format_ARGB32);
  red.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  red.save(&buffer, "PNG");
  const QByteArray inlinePng = "data:image/png;base64," + png.toBase64();

  const struct {
    QByteArray src;
    bool glyph, inlinePicture, web;
  } cases[] = {
      {"", true, false, false},
      {inlinePng, false, true, false},
      {"base64," + QByteArray("not a picture").toBase64(), true, false, false},  // data, but no picture
      {"base64,@@@", false, false, true},  // does not decode: an address like any other
      {"http://127.0.0.1:9/icon.png", false, false, true},
  };
  for (const auto& c : cases) {
    load("Item { CommonTargetIcon { objectName: \"icon\"; size: 32; src: \"" + c.src + "\" } }");
    // Searched from the root, so this also finds the glyph that the web picture shows as its
    // placeholder. That is why web cases are counted separately below.
    const auto glyphs = findItems(root_.get(), QStringLiteral("defaultTargetGlyph"));
    auto* web = find("webPicture");
    auto* picture = find("inlinePicture");
    EXPECT_EQ(find("icon")->width(), 32);
    EXPECT_EQ(picture->isVisible(), c.inlinePicture) << c.src.left(30).constData();
    EXPECT_EQ(web->property("active").toBool(), c.web) << c.src.left(30).constData();
    if (c.web) {
      // The cache's placeholder: the same default glyph, while nothing is fetched.
      EXPECT_EQ(findItems(web, QStringLiteral("defaultTargetGlyph")).size(), 1);
    } else {
      EXPECT_EQ(glyphs.size(), c.glyph ? 1 : 0) << c.src.left(30).constData();
    }
    // Wherever it was found, the glyph must be the same character in the icon font.
    for (QQuickItem* g : glyphs) {
      EXPECT_EQ(g->property("text").toString(), QString(QChar(kDefaultGroupGlyph)));
      EXPECT_EQ(g->property("font").value<QFont>().family(), kIconFontFamily);
    }
  }
  // The picture fills the square.
  load("Item { CommonTargetIcon { size: 32; src: \"" + inlinePng + "\" } }");
  EXPECT_EQ(view_->grabWindow().pixelColor(16, 16), QColor(Qt::red));
}

TEST_F(HelpersTest, ColorSchemeBoxPreviewsItsSeedAndMarksTheDefault) {
  theme::Theme* theme = theme::Theme::instance();
  theme->setSeedColor(QColor(0xFF00A000));  // the user's own colour does not leak into the boxes
  const QColor seed(0xFFB00020);
  const theme::ColorScheme seeded = theme->schemeForSeed(seed);
  // Computed before the switch to dark, so that the two can be told apart below.
  const theme::ColorScheme fallback = theme->schemeForSeed(QColor(theme::kDefaultAccent));
  const struct {
    QByteArray qml;
    theme::ColorScheme scheme;
    bool picker;
  } cases[] = {
      {"ColorSchemeBox { width: 88; height: 88; primaryColor: \"#B00020\" }", seeded, false},
      {"ColorSchemeBox { width: 88; height: 88 }", fallback, true},
  };
  for (const auto& c : cases) {
    load(c.qml, {200, 200});
    EXPECT_EQ(find("pickerIcon")->isVisible(), c.picker);
    // The preview is 88 − 2 × 8 = 72 wide, so its halves meet at 36: x = 20 falls in the left one
    // and x = 52 in the right, where y = 20 and y = 52 lie above and below the middle. As a circle
    // of radius 36 it leaves out (2, 2), which is about 48 from its centre.
    const QImage frame = view_->grabWindow();
    // The preview starts 8 in: primary on the left half, secondary top
    // right, tertiary bottom right.
    EXPECT_EQ(frame.pixelColor(8 + 20, 8 + 36), c.scheme.primary);
    EXPECT_EQ(frame.pixelColor(8 + 52, 8 + 20), c.scheme.secondary);
    EXPECT_EQ(frame.pixelColor(8 + 52, 8 + 52), c.scheme.tertiary);
    // The preview is round: its corner shows the card, not a colour.
    EXPECT_NE(frame.pixelColor(8 + 2, 8 + 2), c.scheme.primary);
  }
  // The preview follows the theme's brightness.
  theme->setThemeMode(QStringLiteral("dark"));
  // The box from the last case is still loaded, but the frame grabbed then holds the earlier
  // colours, so a new grab is needed.
  EXPECT_EQ(view_->grabWindow().pixelColor(8 + 20, 8 + 36),
            theme->schemeForSeed(QColor(theme::kDefaultAccent)).primary);
  // Were both schemes alike, the check above would prove nothing.
  EXPECT_NE(theme->schemeForSeed(QColor(theme::kDefaultAccent)).primary, fallback.primary);
  theme->setThemeMode(QStringLiteral("system"));
  // Selected, the check mark sits in the card's middle.
  EXPECT_TRUE(findItems(root_.get(), QStringLiteral("schemeSelectIcon")).isEmpty());
  load("ColorSchemeBox { width: 88; height: 88; primaryColor: \"#B00020\"; isSelected: true }", {200, 200});
  const auto marks = findItems(root_.get(), QStringLiteral("schemeSelectIcon"));
  ASSERT_EQ(marks.size(), 1);
  QQuickItem* card = find("schemeCard");
  // (12, 12) is the middle of a 24 × 24 icon; comparing in scene coordinates leaves out how the
  // items are nested.
  EXPECT_EQ(marks[0]->mapToScene({12, 12}), card->mapToScene({card->width() / 2, card->height() / 2}));
  // The expected colour was computed before the dark check, so the mode has to be back at the same
  // brightness by now.
  EXPECT_EQ(marks[0]->property("color").value<QColor>(), seeded.inversePrimary);
  theme->setSeedColor(QColor());
}

TEST_F(HelpersTest, ColorSchemeBoxTapReportsThroughItsAction) {
  load(R"(
ColorSchemeBox {
  property int taps: 0
  width: 88; height: 88; primaryColor: "#B00020"
  onPressed: () => taps++
}
)");
  // The count sits on the root item, where it can be read; exactly 1 also rules out a double
  // report.
  click(find("schemeCard"));
  EXPECT_EQ(root_->property("taps").toInt(), 1);
}

TEST_F(HelpersTest, RemoteFocusableButtonShowsFocusUnlessDisabled) {
  load(R"(
Column {
  property alias button: b
  RemoteFocusableIconButton { id: b; glyph: "\ue5cd"; size: 48; radius: 10 }
}
)");
  auto* button = root_->property("button").value<QQuickItem*>();
  auto* background = find("focusableBackground");
  const theme::ColorScheme& s = theme::Theme::instance()->colorScheme();
  EXPECT_EQ(button->width(), 48);
  EXPECT_EQ(background->property("color").value<QColor>(), s.surfaceContainerLow);
  view_->requestActivate();
  // An item gets active focus only while its window is active.
  ASSERT_TRUE(QTest::qWaitForWindowActive(view_.get()));
  button->forceActiveFocus();
  EXPECT_EQ(background->property("color").value<QColor>(), s.primary);
  EXPECT_EQ(background->property("border").value<QObject*>()->property("width").toDouble(), 3);
  // The button had the focus until now; the disabled look must win over the focused one.
  button->setEnabled(false);
  EXPECT_EQ(background->property("color").value<QColor>(), s.surfaceContainer);
  EXPECT_EQ(background->property("border").value<QObject*>()->property("width").toDouble(), 1);
}

TEST_F(HelpersTest, MinButtonThemesMakeTheButtonsBelowThemCompact) {
  load(R"(
Column {
  CommonMinIconButtonTheme {
    Row { CommonIconButton { objectName: "compactIcon"; glyph: "\ue5cd" } }
  }
  CommonIconButton { objectName: "plainIcon"; glyph: "\ue5cd" }
  CommonMinFilledButtonTheme {
    CommonFilledButton { objectName: "compactFilled"; text: "Add" }
  }
  CommonFilledButton { objectName: "plainFilled"; text: "Add" }
}
)");
  auto* compactIcon = find("compactIcon");
  auto* plainIcon = find("plainIcon");
  EXPECT_EQ(compactIcon->property("iconSize").toDouble(), 20 * theme::Theme::instance()->apFactor());
  EXPECT_EQ(compactIcon->property("leftPadding").toDouble(), 4);
  // 28 is the icon's 20 with 4 on either side, at a factor of 1.
  EXPECT_EQ(compactIcon->width(), 28);
  // This one stands outside the theme, in the same column, and must keep its full size.
  EXPECT_EQ(plainIcon->width(), 40);
  auto* compactFilled = find("compactFilled");
  auto* plainFilled = find("plainFilled");
  EXPECT_EQ(compactFilled->property("leftPadding").toDouble(), 8);
  EXPECT_EQ(compactFilled->property("topPadding").toDouble(), 0);
  EXPECT_LT(compactFilled->width(), 64);  // shrink-wrapped
  EXPECT_GE(plainFilled->width(), 64);
  EXPECT_GE(plainFilled->height(), 44);
}

TEST_F(HelpersTest, SliderThumbFollowsHoverAndFocus) {
  load(R"(Item { CommonSlider { objectName: "slider"; width: 300; from: 0.8; to: 1.4; stepSize: 0.1; value: 1.0 } })");
  auto* thumb = find("sliderThumb");
  // Takes the pointer off the slider first, since a hovered thumb would hide what focus does to
  // its width.
  QTest::mouseMove(view_.get(), QPoint(390, 590));
  ASSERT_TRUE(waitFor([&] { return !find("slider")->property("hovered").toBool(); }));
  EXPECT_EQ(thumb->width(), 4);
  EXPECT_EQ(thumb->height(), 44);
  view_->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(view_.get()));
  find("slider")->forceActiveFocus();
  EXPECT_TRUE(find("slider")->hasActiveFocus());
  // Focus alone narrows the thumb from 4 to 2.
  EXPECT_EQ(thumb->width(), 2);
  // The pointer over it: hovered wins over focused.
  QTest::mouseMove(view_.get(), thumb->mapToScene({1, 22}).toPoint());
  // Hover events are handled later, so the width is polled. The point (1, 22) is the middle of the
  // 2 × 44 thumb.
  EXPECT_TRUE(waitFor([&] { return thumb->width() == 4; }));
}

TEST_F(HelpersTest, NavigationBarColoursAndReportsDestinations) {
  load(R"(
Item {
property alias chosen: bar.chosen
CommonNavigationBar {
  id: bar
  objectName: "bar"
  property int chosen: -1
  width: 300
  currentIndex: 1
  items: [{ glyph: "\ue871", label: "Dashboard" }, { glyph: "\ue8cc", label: "Shop" },
          { glyph: "\ue853", label: "Account", enabled: false }]
  onSelected: index => chosen = index
}
}
)");
  EXPECT_EQ(find("bar")->height(), 76);
  const auto labels = findItems(root_.get(), QStringLiteral("navigationLabel"));
  ASSERT_EQ(labels.size(), 3);
  const theme::ColorScheme& s = theme::Theme::instance()->colorScheme();
  EXPECT_EQ(labels[0]->property("color").value<QColor>(), s.onSurfaceVariant);
  EXPECT_EQ(labels[1]->property("color").value<QColor>(), s.primary);
  EXPECT_EQ(labels[2]->property("color").value<QColor>().alpha(), 97);
  const auto destinations = findItems(root_.get(), QStringLiteral("navigationDestination"));
  click(destinations[0]);
  // The property starts at −1, so 0 can only come from the click.
  EXPECT_EQ(root_->property("chosen").toInt(), 0);
  click(destinations[2]);  // disabled
  // Still 0: a report from the disabled entry would have made it 2.
  EXPECT_EQ(root_->property("chosen").toInt(), 0);
}

TEST_F(HelpersTest, DisabledMaskKeepsItsContentAcrossSwitches) {
  load(R"(
DisabledMask {
  width: 100; height: 40
  property alias field: input
  TextInput { id: input; width: 100; height: 40; text: "typed" }
}
)");
  // Kept to show later that the field is still the same object and was not built anew, which would
  // lose what a user had typed.
  auto* input = root_->property("field").value<QQuickItem*>();
  root_->setProperty("disabled", true);
  root_->setProperty("disabled", false);
  root_->setProperty("disabled", true);
  EXPECT_EQ(root_->property("field").value<QQuickItem*>(), input);
  EXPECT_EQ(input->property("text").toString(), "typed");
  // Drawn by the software renderer here: no shader, the content fades.
  EXPECT_FALSE(root_->property("greyscale").toBool());
  // The fade stands in for the shader and must go away again once the mask is lifted.
  EXPECT_EQ(find("disabledMaskContent")->opacity(), 0.5);
  root_->setProperty("disabled", false);
  EXPECT_EQ(find("disabledMaskContent")->opacity(), 1);
  // The greyscale shader that hardware renderers use ships with the kit.
  EXPECT_TRUE(QFile::exists(QStringLiteral(":/shaders/disabled_mask.frag.qsb")));
}

}  // namespace
}  // namespace norvane::widgets
