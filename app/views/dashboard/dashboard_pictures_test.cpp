#include <QCoreApplication>
#include <QImage>
#include <QQuickItem>
#include <QTest>
#include <QtMath>

#include "app/l10n/localization_scope.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/testing/reference_picture.h"
#include "app/theme/theme.h"
#include "app/views/dashboard/dashboard_model.h"
#include "app/views/dashboard/testing/fake_app_controller.h"
#include "app/widgets/kit.h"
#include "app/widgets/qml_test_fixture.h"

namespace norvane {
namespace {

// The dashboard page and its end drawer in light and dark, English and
// Korean, at the mobile and desktop widths, against the pictures in
// testdata/pictures (NORVANE_UPDATE_DASHBOARD_PICTURES=1 writes them anew).
class DashboardPicturesTest : public widgets::QmlTest, public ::testing::WithParamInterface<testing::ScreenVariant> {
 protected:
  static void SetUpTestSuite() {
    QmlTest::SetUpTestSuite();
    AppStore::registerQmlTypes();
    DashboardModel::registerQmlTypes();
    testing::FakeAppController::registerAsAppController();
  }
  void SetUp() override {
    QmlTest::SetUp();
    appContainer().set(coreStatusProvider(), CoreStatus::connected);
    appContainer().set(runTimeProvider(), std::nullopt);
    appContainer().set(localIpProvider(), std::optional<std::string>("192.168.1.20"));
    // The settings as a fresh install has them, whatever other tests left.
    appContainer().set(networkSettingProvider(), NetworkProps{});
    appContainer().set(rulesProvider(), std::vector<Rule>{});
    updatePatchTravineConfig(appContainer(), [](TravineConfig config) -> std::optional<TravineConfig> {
      config.mode = Mode::rule;
      config.tun.enable = false;
      return config;
    });
    DashboardModel::instance()->setExpired(false);
    DashboardModel::instance()->setOfflineMode(false);
    QCoreApplication::setApplicationVersion(QStringLiteral("1.4.2"));
    // Still pictures: no breathing, no fades.
    widgets::Kit::instance()->setReducedMotion(true);
  }
  void TearDown() override {
    QmlTest::TearDown();
    widgets::Kit::instance()->setReducedMotion(false);
    appContainer().set(runTimeProvider(), std::nullopt);
    appContainer().set(trafficsProvider(), std::vector<Traffic>{});
    theme::Theme::instance()->setThemeMode(QStringLiteral("light"));
  }
};

TEST_P(DashboardPicturesTest, MatchesItsReferencePicture) {
  const auto [mode, language, width] = GetParam();
  const QString catalogue = QStringLiteral(NORVANE_DASHBOARD_CATALOGUES "/%1.json").arg(QLatin1String(language));
  if (!QFileInfo::exists(catalogue)) GTEST_SKIP() << "no catalogue " << catalogue.toStdString();
  theme::Theme::instance()->setThemeMode(QString::fromLatin1(mode));
  // The desktop width shows a run under way (run time and rates), the
  // mobile width the idle button.
  if (width == 1000) {
    appContainer().set(runTimeProvider(), std::optional<std::int64_t>(3723000));
    appContainer().set(trafficsProvider(), std::vector<Traffic>{{1536, 2.5 * 1024 * 1024}});
  }
  for (const char* screen : {"page", "drawer"}) {
    const QByteArray qml =
        qstrcmp(screen, "page") == 0
            ? "import Norvane.Dashboard\nPageNavigator { DashboardView { anchors.fill: parent } }"
            : "import Norvane.Dashboard\nRectangle { color: Theme.colorScheme.surface\n"
              "  DashboardEndDrawer { objectName: \"drawer\"; width: Math.min(parent.width * 0.92, 400); "
              "height: parent.height } }";
    load(qml, {width, 760});
    l10n::LocalizationScope::install(view_->engine())->setRequestedLocale(l10n::LocaleId{language, {}, {}});
    QTest::qWait(700);
    const QString name = QStringLiteral("%1_%2_%3_%4")
                             .arg(QLatin1String(screen), QLatin1String(mode), QLatin1String(language))
                             .arg(width);
    // The drawer's picture is the drawer alone, as its side sheet shows it.
    QImage shot = view_->grabWindow();
    if (QQuickItem* drawer = find("drawer")) shot = shot.copy(0, 0, qCeil(drawer->width()), shot.height());
    NORVANE_EXPECT_REFERENCE_PICTURE(
        shot, QStringLiteral(NORVANE_DASHBOARD_TESTDATA "/pictures/") + name + QStringLiteral(".png"),
        "NORVANE_UPDATE_DASHBOARD_PICTURES");
  }
}

INSTANTIATE_TEST_SUITE_P(LightAndDarkEnglishAndKoreanAtMobileAndDesktopWidths, DashboardPicturesTest,
                         testing::screenVariants(), testing::screenVariantName);

}  // namespace
}  // namespace norvane
