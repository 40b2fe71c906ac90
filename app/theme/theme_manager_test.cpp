/*
 * Runs the manager in a real QML engine against the shared Theme singleton, the app-wide settings
 * container and the manager's static measurer, derived colours and size sink. The tests change the
 * stored settings or the Theme, then read the manager's properties back at once; only the layout
 * test has to wait, since layout happens when a shown window polishes its items. As that state
 * outlives a test, whatever a test changes has to be put back, by the fixture or by the test
 * itself.
 */
#include "app/theme/theme_manager.h"

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <memory>

#include "app/models/settings_parts.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/theme/client_theme.h"
#include "app/theme/color_ext.h"
#include "app/theme/theme.h"

namespace norvane::theme {
namespace {

// 30 % of 800 is 240, so an inset of 240 is still kept while 241 turns into 20. With a height of 0
// the limit is 0 too, and an inset of 0 does not exceed it.
TEST(ContentTopInset, TwentyOnlyWhenTheSystemInsetExceedsThirtyPercent) {
  const struct {
    double system, height, expected;
  } cases[] = {
      {24, 800, 24}, {240, 800, 240}, {241, 800, 20}, {0, 0, 0}, {500, 800, 20},
  };
  for (const auto& c : cases) EXPECT_EQ(contentTopInset(c.system, c.height), c.expected) << c.system << " " << c.height;
}

class ThemeManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Theme::registerQmlTypes(); }
  void SetUp() override { Theme::instance()->applyThemeProps(ThemeProps{}); }
  // The sink may capture a test's local variables by reference, so it is dropped before a later
  // manager can call it. The system text scale is set apart from ThemeProps and needs its own
  // reset.
  void TearDown() override {
    ThemeManager::setViewSizeSink(nullptr);
    Theme::instance()->applyThemeProps(ThemeProps{});
    Theme::instance()->setSystemTextScale(1.0);
  }

  // Puts the imports before the snippet and returns its root item, owned by the caller. The result
  // is null when the QML fails to compile or its root is no item; the failure is recorded here,
  // but callers still have to stop on null.
  std::unique_ptr<QQuickItem> make(const QByteArray& qml) {
    engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine_);
    component.setData("import QtQuick\nimport Norvane.Theme\n" + qml, QUrl(QStringLiteral("qrc:/Manager.qml")));
    std::unique_ptr<QQuickItem> item(qobject_cast<QQuickItem*>(component.create()));
    EXPECT_TRUE(item) << component.errorString().toStdString();
    return item;
  }

  QQmlEngine engine_;
};

// The root's manager hands the stored theme settings to the theme: those
// there when it is made, then every change.
TEST_F(ThemeManagerTest, TheThemeFollowsTheStoredSettings) {
  ProviderContainer& state = appContainer();
  ThemeProps props;
  props.themeMode = ThemeMode::dark;
  props.primaryColor = 0xFFE91E63;
  props.schemeVariant = DynamicSchemeVariant::vibrant;
  props.pureBlack = true;
  props.textScale = {true, 1.2};
  state.set(themeSettingProvider(), props);
  auto manager = make("ThemeManager {}");
  ASSERT_TRUE(manager);
  const Theme* theme = Theme::instance();
  EXPECT_TRUE(theme->dark());
  EXPECT_EQ(theme->colorScheme(), clientTheme(0xFFE91E63, true, DynamicSchemeVariant::vibrant, true));
  EXPECT_EQ(theme->colorScheme().surface, QColor(Qt::black));
  EXPECT_DOUBLE_EQ(theme->textScale(), 1.2);
  EXPECT_DOUBLE_EQ(manager->property("textScale").toDouble(), 1.2);

  // "system" shows what the desktop asks for.
  props.themeMode = ThemeMode::system;
  // Pure black is switched off so that the dark surface checked below is the scheme's own colour
  // and not black.
  props.pureBlack = false;
  state.set(themeSettingProvider(), props);
  EXPECT_FALSE(theme->dark());
  Theme::instance()->setSystemDark(true);
  EXPECT_TRUE(theme->dark());
  EXPECT_EQ(theme->colorScheme().surface, QColor(0x10, 0x12, 0x16));
  // TearDown leaves the system's dark flag alone, so it is cleared here.
  Theme::instance()->setSystemDark(false);

  props.themeMode = ThemeMode::light;
  props.primaryColor.reset();
  // With the flag off the stored 1.2 is ignored and the system's factor of 1.0 applies.
  props.textScale = {false, 1.2};
  state.set(themeSettingProvider(), props);
  EXPECT_EQ(theme->colorScheme(), clientTheme(kDefaultAccent, false, DynamicSchemeVariant::vibrant, false));
  EXPECT_DOUBLE_EQ(manager->property("textScale").toDouble(), 1.0);
  // The fixture resets only the Theme; without this line the stored settings would reach the
  // managers of later tests.
  state.set(themeSettingProvider(), ThemeProps{});
}

TEST_F(ThemeManagerTest, TextScaleSettingIsClampedAndEachBuildGetsItsOwnMeasurer) {
  auto manager = make("ThemeManager {}");
  ASSERT_TRUE(manager);
  const struct {
    bool enable;
    double setting, expected;
  } cases[] = {{true, 2.0, 1.4}, {true, 0.5, 0.8}, {true, 1.2, 1.2}};
  // The setting is held between 0.8 and 1.4: 2.0 drops to 1.4, 0.5 rises to 0.8, and 1.2 passes
  // unchanged.
  for (const auto& c : cases) {
    const Measure* before = ThemeManager::measure();
    ThemeProps props;
    props.textScale = {c.enable, c.setting};
    Theme::instance()->applyThemeProps(props);
    EXPECT_DOUBLE_EQ(manager->property("textScale").toDouble(), c.expected) << c.setting;
    // Only the addresses are compared; the measurer of the earlier build must not be read any
    // more.
    EXPECT_NE(ThemeManager::measure(), before);
    ASSERT_TRUE(ThemeManager::commonTheme());
    EXPECT_DOUBLE_EQ(ThemeManager::commonTheme()->textScale(), c.expected);
  }
  // Off: the system's factor, clamped the same way.
  Theme::instance()->applyThemeProps(ThemeProps{});
  Theme::instance()->setSystemTextScale(1.8);
  EXPECT_DOUBLE_EQ(manager->property("textScale").toDouble(), 1.4);
}

TEST_F(ThemeManagerTest, DerivedColoursFollowTheThemeBuild) {
  auto manager = make("ThemeManager {}");
  ASSERT_TRUE(manager);
  const ColorScheme& light = Theme::instance()->colorScheme();
  EXPECT_EQ(manager->property("darken3PrimaryContainer").value<QColor>(),
            blendDarken(light.primaryContainer, 0.3, false));
  // The dark theme changes the scheme and also the last argument of the blend, hence true below
  // where the light case passes false.
  Theme::instance()->setThemeMode(QStringLiteral("dark"));
  const ColorScheme& dark = Theme::instance()->colorScheme();
  EXPECT_EQ(manager->property("darken2SecondaryContainer").value<QColor>(),
            blendDarken(dark.secondaryContainer, 0.2, true));
}

TEST_F(ThemeManagerTest, LaysTheContentBelowTheInsetAndReportsEveryLayout) {
  QList<ViewSize> sunk;
  ThemeManager::setViewSizeSink([&](const ViewSize& size) { sunk.append(size); });
  // Declared before the manager so that it is destroyed after it. The window's content item
  // becomes only the visual parent; the unique_ptr keeps ownership.
  QQuickWindow window;
  auto manager = make(R"(
ThemeManager {
  property var reports: []
  onViewSizeReported: (w, h) => reports.push([w, h])
  Item { objectName: "content" }
}
)");
  ASSERT_TRUE(manager);
  manager->setParentItem(window.contentItem());
  manager->setSize({400, 800});
  window.resize(400, 800);
  window.show();
  auto* content = manager->findChild<QQuickItem*>(QStringLiteral("content"));
  ASSERT_TRUE(content);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !sunk.isEmpty(); }, 2000));
  EXPECT_EQ(sunk.last(), (ViewSize{400, 800}));
  EXPECT_EQ(content->position(), QPointF(0, 0));
  EXPECT_EQ(content->size(), QSizeF(400, 800));

  // At the new height of 700 the limit is 210, so 300 still gives an inset of 20 and leaves the
  // content 700 − 20 = 680.
  manager->setProperty("systemTopInset", 300);  // over 30 % of 800
  manager->setSize({400, 700});
  // Earlier layouts have already filled the list, so the wait is for the new height. The sink gets
  // the full 700, without the inset taken off.
  ASSERT_TRUE(QTest::qWaitFor([&] { return sunk.last().height == 700; }, 2000));
  EXPECT_EQ(manager->property("topInset").toDouble(), 20);
  EXPECT_EQ(content->position(), QPointF(0, 20));
  EXPECT_EQ(content->size(), QSizeF(400, 680));
  // The QML signal and the sink have to fire equally often, once each per layout.
  EXPECT_EQ(manager->property("reports").toList().size(), sunk.size());
}

}  // namespace
}  // namespace norvane::theme
