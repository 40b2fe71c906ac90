/*
 * Draws a page of kit components in a window and compares it pixel by pixel with a stored picture,
 * once for each pairing of the light or dark theme with a width of 400 or 1000. A test sets the
 * theme, loads the page, waits for the animations and grabs the window. It then either writes the
 * picture as the new reference or compares the two within a tolerance. The theme is one shared
 * object, so it is put back to light after each test.
 */
#include <QDir>
#include <QQuickItem>

#include "app/theme/theme.h"
#include "app/widgets/qml_test_fixture.h"

namespace norvane::widgets {
namespace {

// A page of the kit's components as a screen puts them together.
constexpr char kGallery[] = R"(
CommonScaffold {
  title: "Gallery"
  searchable: true
  Flow {
    anchors.fill: parent
    anchors.margins: 16
    spacing: 12
    CommonCard { width: 170; height: 90; infoLabel: "Traffic"; infoIcon: "\ue1b8"; tapAction: () => {} }
    CommonCard { width: 170; height: 90; filled: true; isSelected: true; infoLabel: "Selected" }
    CommonChip { label: "tcp" }
    CommonChip { label: "dns"; deletable: true }
    CommonCheckBox { value: true }
    CommonCheckBox { value: false }
    ColorSchemeBox { width: 88; height: 88; primaryColor: "#B00020"; isSelected: true }
    ColorSchemeBox { width: 88; height: 88 }
    Column {
      spacing: 6
      Row {
        spacing: 8
        CommonTargetIcon { size: 24 }
        EmojiText { source: "🇯🇵 Tokyo 01"; color: Theme.colorScheme.onSurface; font.pixelSize: 14 }
      }
      Row {
        spacing: 8
        RemoteFocusableIconButton { glyph: "\ue5d5"; size: 36; radius: 10 }
        CommonMinIconButtonTheme { CommonIconButton { glyph: "\ue3c9" } }
        CommonMinFilledButtonTheme { CommonFilledButton { text: "Add" } }
      }
    }
    CommonSlider { width: 260; from: 0.8; to: 1.4; stepSize: 0.1; value: 1.0 }
    CommonTabBar {
      width: 260; value: "rule"; backgroundColor: Theme.colorScheme.surfaceContainer
      segments: [{ value: "rule", label: "Rule" }, { value: "global", label: "Global" }, { value: "direct", label: "Direct" }]
    }
    Column {
      width: 260
      ListItem { width: 260; title: "Allow LAN"; subtitle: "Other devices may connect"; delegate: ({ kind: "switch", value: true, onChanged: v => {} }) }
      CommonInputListItem { width: 260; title: "example.com"; subtitle: "1.2.3.4"; isFirst: true }
      CommonInputListItem { width: 260; title: "example.org"; isLast: true }
    }
    DonutChart { width: 90; height: 90; data: [{ value: 3, color: Theme.colorScheme.primary }, { value: 1, color: Theme.colorScheme.tertiary }] }
    LineChart { width: 170; height: 90; color: Theme.colorScheme.primary; points: [Qt.point(0, 1), Qt.point(1, 4), Qt.point(2, 2), Qt.point(3, 6), Qt.point(4, 3)] }
    Palette { width: 120; height: 120; color: "#6750a4" }
    NullStatus { width: 260; height: 240; label: "No data"; illustration: Component { DataEmptyIllustration {} } }
  }
}
)";

// Reference pictures live in app/widgets/testdata/gallery; with
// NORVANE_UPDATE_GALLERY=1 a run writes them anew (to be looked at by eye
// before they are committed).
class GalleryTest : public QmlTest, public ::testing::WithParamInterface<std::tuple<const char*, int>> {
 protected:
  void TearDown() override {
    QmlTest::TearDown();
    theme::Theme::instance()->setThemeMode(QStringLiteral("light"));
  }
  static QString referencePath(const QString& name) {
    // NORVANE_WIDGETS_TESTDATA has to be a string literal, because it is joined to the rest of the
    // path at compile time.
    return QStringLiteral(NORVANE_WIDGETS_TESTDATA "/gallery/") + name + QStringLiteral(".png");
  }
  // Channels may differ by 8 at most; at most 0.5 % of the pixels may differ more.
  static bool close(const QImage& a, const QImage& b, QString* why) {
    // Pictures of different sizes have no matching pixels; returning here also keeps b.pixel()
    // within its bounds.
    if (a.size() != b.size()) {
      *why = QStringLiteral("size %1x%2 against %3x%4").arg(a.width()).arg(a.height()).arg(b.width()).arg(b.height());
      return false;
    }
    qint64 off = 0;
    for (int y = 0; y < a.height(); ++y)
      for (int x = 0; x < a.width(); ++x) {
        const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
        // A pixel counts once, however many of its channels are off. A red of 100 against 108
        // passes, against 109 it counts.
        if (std::abs(qRed(p) - qRed(q)) > 8 || std::abs(qGreen(p) - qGreen(q)) > 8 || std::abs(qBlue(p) - qBlue(q)) > 8)
          ++off;
      }
    *why = QStringLiteral("%1 pixels differ").arg(off);
    // 0.5 % is one in 200, worked out in whole numbers: a 400 × 760 picture has 304000 pixels, so
    // 1520 may be off and 1521 fail.
    return off * 200 <= qint64(a.width()) * a.height();
  }
};

TEST_P(GalleryTest, MatchesItsReferencePicture) {
  const auto [mode, width] = GetParam();
  theme::Theme::instance()->setThemeMode(QString::fromLatin1(mode));
  load(kGallery, {width, 760});
  QTest::qWait(700);  // every entrance and spring settled
  // Both pictures are brought to RGB32, so that the format the PNG was read in plays no part in
  // the comparison.
  const QImage shot = view_->grabWindow().convertToFormat(QImage::Format_RGB32);
  const QString name = QStringLiteral("%1_%2").arg(QLatin1String(mode)).arg(width);
  const QString path = referencePath(name);
  // Writing ends in a skip, so that such a run is not counted as a comparison that passed.
  if (qEnvironmentVariableIntValue("NORVANE_UPDATE_GALLERY") == 1) {
    QDir().mkpath(QFileInfo(path).path());
    ASSERT_TRUE(shot.save(path));
    GTEST_SKIP() << "wrote " << path.toStdString();
  }
  const QImage reference(path);
  // A missing or unreadable file gives a null image; the test stops here rather than report a size
  // mismatch against 0x0.
  ASSERT_FALSE(reference.isNull()) << "no reference picture " << path.toStdString();
  QString why;
  EXPECT_TRUE(close(shot, reference.convertToFormat(QImage::Format_RGB32), &why))
      << name.toStdString() << ": " << why.toStdString();
}

INSTANTIATE_TEST_SUITE_P(LightAndDarkAtMobileAndDesktopWidths, GalleryTest,
                         ::testing::Combine(::testing::Values("light", "dark"), ::testing::Values(400, 1000)),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, which gives
                           // light_400 and the like.
                           return std::string(std::get<0>(info.param)) + "_" + std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace norvane::widgets
