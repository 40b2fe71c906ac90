#include <QFileInfo>
#include <QImage>
#include <QQuickItem>
#include <QTest>

#include "app/testing/reference_picture.h"
#include "app/theme/theme.h"
#include "app/views/proxies/proxies_fixture.h"

namespace norvane::proxies {
namespace {

// The proxies page in its tab and list layouts, in light and dark, English
// and Korean, at the mobile and desktop widths, against the pictures in
// testdata/pictures (NORVANE_UPDATE_PROXIES_PICTURES=1 writes them anew).
class ProxiesPicturesTest : public ProxiesTest, public ::testing::WithParamInterface<testing::ScreenVariant> {
 protected:
  void SetUp() override {
    ProxiesTest::SetUp();
    // Nodes with every look of a delay, a pinned node and an emoji flag.
    setGroups({makeGroup("Proxy", GroupType::Selector,
                         {"\U0001F1EF\U0001F1F5 Tokyo 01", "\U0001F1EF\U0001F1F5 Tokyo 02 with a rather long name",
                          "Osaka", "Seoul", "Taipei", "Singapore"},
                         "Osaka"),
               makeGroup("Auto", GroupType::URLTest, {"Seoul", "Taipei"}, "Seoul"),
               makeGroup("Balance", GroupType::LoadBalance, {"Osaka", "Singapore"})});
    RecordingActions::change([](Profile& p) {
      p.currentGroupName = "Proxy";
      p.unfoldSet = {"Proxy"};
    });
    setDelay("\U0001F1EF\U0001F1F5 Tokyo 01", 87);
    setDelay("\U0001F1EF\U0001F1F5 Tokyo 02 with a rather long name", 640);
    setDelay("Osaka", 142);
    setDelay("Seoul", -1);
    setDelay("Singapore", 0);
    widgets::Kit::instance()->setReducedMotion(true);
  }
  void TearDown() override {
    ProxiesTest::TearDown();
    widgets::Kit::instance()->setReducedMotion(false);
    theme::Theme::instance()->setThemeMode(QStringLiteral("light"));
  }
};

TEST_P(ProxiesPicturesTest, MatchesItsReferencePicture) {
  const auto [mode, language, width] = GetParam();
  const QString catalogue = QStringLiteral(NORVANE_PROXIES_CATALOGUES "/%1.json").arg(QLatin1String(language));
  if (!QFileInfo::exists(catalogue)) GTEST_SKIP() << "no catalogue " << catalogue.toStdString();
  theme::Theme::instance()->setThemeMode(QString::fromLatin1(mode));
  constexpr int kHeight = 640;
  appContainer().set(viewSizeProvider(), ViewSize{static_cast<double>(width), kHeight});
  for (const auto type : {ProxiesType::tab, ProxiesType::list}) {
    ProxiesStyle style;
    style.type = type;
    setStyle(style);
    loadProxies("import Norvane.Widgets\nPageNavigator { ProxiesView { anchors.fill: parent } }", {width, kHeight});
    l10n::LocalizationScope::install(view_->engine())->setRequestedLocale(l10n::LocaleId{language, {}, {}});
    // The headers' entrance and the delay boxes' fades run their course.
    QTest::qWait(700);
    const QString name =
        QStringLiteral("%1_%2_%3_%4")
            .arg(QLatin1String(type == ProxiesType::tab ? "tab" : "list"), QLatin1String(mode), QLatin1String(language))
            .arg(width);
    NORVANE_EXPECT_REFERENCE_PICTURE(
        view_->grabWindow(), QStringLiteral(NORVANE_PROXIES_TESTDATA "/pictures/") + name + QStringLiteral(".png"),
        "NORVANE_UPDATE_PROXIES_PICTURES");
  }
}

INSTANTIATE_TEST_SUITE_P(LightAndDarkEnglishAndKoreanAtMobileAndDesktopWidths, ProxiesPicturesTest,
                         testing::screenVariants(), testing::screenVariantName);

}  // namespace
}  // namespace norvane::proxies
