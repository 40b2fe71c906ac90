#include "app/theme/theme.h"

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <memory>

#include "app/models/settings_parts.h"
#include "app/theme/client_theme.h"

namespace norvane::theme {
namespace {

class ThemeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Theme::registerQmlTypes(); }
  void SetUp() override { Theme::instance()->applyThemeProps(ThemeProps{}); }
  void TearDown() override {
    Theme::instance()->setSystemDark(false);
    Theme::instance()->setSystemTextScale(1.0);
  }
};

// Bindings on the singleton follow the settings and the platform.
TEST_F(ThemeTest, QmlBindingsFollowModeSeedAndTextScale) {
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent component(&engine);
  component.setData(R"(
import QtQuick
import Norvane.Theme
QtObject {
  property color surface: Theme.colorScheme.surface
  property color primary: Theme.colorScheme.primary
  property bool dark: Theme.dark
  property real gap: 16 * Theme.apFactor
  property string mode: Theme.viewModeForWidth(700)
  property color faint: Theme.opacity10(Theme.colorScheme.primary)
}
)",
                    QUrl(QStringLiteral("qrc:/ThemeProbe.qml")));
  std::unique_ptr<QObject> probe(component.create());
  ASSERT_TRUE(probe) << component.errorString().toStdString();
  Theme* theme = Theme::instance();

  EXPECT_FALSE(probe->property("dark").toBool());
  EXPECT_EQ(probe->property("surface").value<QColor>(), QColor(0xFFF7F8FA));
  EXPECT_EQ(probe->property("mode").toString(), "laptop");
  EXPECT_EQ(probe->property("faint").value<QColor>().alpha(), 15);

  // System mode follows the platform; a fixed mode does not.
  theme->setSystemDark(true);
  EXPECT_TRUE(probe->property("dark").toBool());
  EXPECT_EQ(probe->property("surface").value<QColor>(), QColor(0xFF101216));
  theme->setThemeMode(QStringLiteral("light"));
  EXPECT_FALSE(probe->property("dark").toBool());

  // A new seed gives a new primary; pure black leaves the light theme alone.
  const QColor before = probe->property("primary").value<QColor>();
  theme->setSeedColor(QColor(0xFFFF0000));
  EXPECT_NE(probe->property("primary").value<QColor>(), before);
  theme->setPureBlack(true);
  EXPECT_EQ(probe->property("surface").value<QColor>(), QColor(0xFFF7F8FA));

  // Text scale: 2.0 is applied as 1.4, and gaps grow at half that rate.
  theme->setTextScaleEnabled(true);
  theme->setTextScaleSetting(2.0);
  EXPECT_DOUBLE_EQ(theme->textScale(), 1.4);
  EXPECT_DOUBLE_EQ(probe->property("gap").toDouble(), 16 * 1.2);
}

TEST_F(ThemeTest, SettingsGiveTheSchemeOfTheirSeedAndVariant) {
  ThemeProps props;
  props.primaryColor = 0xFF795548;
  props.schemeVariant = DynamicSchemeVariant::vibrant;
  props.themeMode = ThemeMode::dark;
  props.pureBlack = true;
  Theme* theme = Theme::instance();
  theme->applyThemeProps(props);
  EXPECT_EQ(theme->colorScheme(), clientTheme(0xFF795548, true, DynamicSchemeVariant::vibrant, true));
  // Without a seed the default accent is used; the preview of another seed
  // keeps the brightness and variant.
  props.primaryColor.reset();
  theme->applyThemeProps(props);
  EXPECT_EQ(theme->colorScheme(), clientTheme(kDefaultAccent, true, DynamicSchemeVariant::vibrant, true));
  EXPECT_EQ(theme->schemeForSeed(QColor(0xFF03A9F4)),
            clientTheme(0xFF03A9F4, true, DynamicSchemeVariant::vibrant, true));
}

}  // namespace
}  // namespace norvane::theme
