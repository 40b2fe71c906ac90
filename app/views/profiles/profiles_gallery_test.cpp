/*
 * Renders the profiles page, its add view and its reorder sheet with prepared data and compares
 * each window grab with a stored picture. Each Shot in kShots becomes one test, whose fields
 * choose the theme, language, width and the button to click. shotName turns the same fields into
 * the test's name and the picture's file name. The test sets theme, locale and store state before
 * it loads the QML, then clicks, waits and grabs.
 */
#include "app/l10n/localization_scope.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/testing/reference_picture.h"
#include "app/theme/theme.h"
#include "app/views/profiles/fake_profiles_backend.h"
#include "app/views/profiles/profile_actions.h"
#include "app/widgets/qml_test_fixture.h"

namespace norvane::profiles {
namespace {

// Covers the different cards: a subscription with usage data, a file without a URL, a subscription
// without an update time, and one without a label.
std::vector<Profile> galleryProfiles() {
  // Update times are counted back from now because cards show an age, which for a fixed date would
  // change from run to run.
  const QDateTime now = QDateTime::currentDateTime();
  Profile home;
  home.id = "1765000000001";
  home.label = "Home Cloud";
  home.url = "https://127.0.0.1:9/sub/home";
  home.lastUpdateDate = now.addSecs(-3 * 3600);
  // Expires at noon UTC, the same date in every time zone.
  home.subscriptionInfo = SubscriptionInfo{3LL << 30, 9LL << 30, 100LL << 30, 1893499200};
  Profile office;
  office.id = "1765000000002";
  office.label = "Office.yaml";
  office.lastUpdateDate = now.addDays(-2);
  Profile backup;
  backup.id = "1765000000003";
  backup.label = "Backup";
  backup.url = "https://127.0.0.1:9/sub/backup";
  Profile unnamed;
  unnamed.id = "1765000000004";
  unnamed.url = "https://127.0.0.1:9/sub/plain";
  unnamed.lastUpdateDate = now.addSecs(-5 * 60);
  return {home, office, backup, unnamed};
}

struct Shot {
  const char* screen;  // "page", "add" or "reorder"
  const char* mode;
  const char* language;
  int width;
};

// The page in every theme, language and width; the add view and the reorder
// sheet in each theme and language, at one width or the other.
const Shot kShots[] = {
    {"page", "light", "en", 400},     {"page", "light", "en", 1000},  {"page", "light", "ko", 400},
    {"page", "light", "ko", 1000},    {"page", "dark", "en", 400},    {"page", "dark", "en", 1000},
    {"page", "dark", "ko", 400},      {"page", "dark", "ko", 1000},   {"add", "light", "en", 400},
    {"add", "dark", "en", 1000},      {"add", "light", "ko", 1000},   {"add", "dark", "ko", 400},
    {"reorder", "light", "en", 1000}, {"reorder", "dark", "en", 400}, {"reorder", "light", "ko", 400},
    {"reorder", "dark", "ko", 1000},
};

// Gives, for example, page_light_en_400. Keep to letters, digits and underscores, which is what
// gtest accepts in parameter names; another format would also no longer find the stored pictures.
std::string shotName(const Shot& s) {
  return std::string(s.screen) + "_" + s.mode + "_" + s.language + "_" + std::to_string(s.width);
}

// gtest finds this overload by argument lookup and prints the name instead of the struct's raw
// bytes.
void PrintTo(const Shot& s, std::ostream* os) { *os << shotName(s); }

// Compared with the pictures in testdata/; NORVANE_UPDATE_PROFILES_PICTURES=1
// writes them anew (to be looked at before they are kept).
class ProfilesGalleryTest : public ProfilesQmlTest, public ::testing::WithParamInterface<Shot> {
 protected:
  void SetUp() override {
    QmlTest::SetUp();
    ProfileActions::instance()->setBackend(std::make_shared<FakeProfilesBackend>());
  }
  void TearDown() override {
    QmlTest::TearDown();
    ProfileActions::instance()->setBackend(nullptr);
    // The theme is shared with later tests, so a dark shot must not leave its mode behind.
    theme::Theme::instance()->setThemeMode(QStringLiteral("light"));
  }
};

TEST_P(ProfilesGalleryTest, MatchesItsReferencePicture) {
  const Shot& shot = GetParam();
  theme::Theme::instance()->setThemeMode(QString::fromLatin1(shot.mode));
  l10n::LocalizationScope::install(view_->engine())->setRequestedLocale(l10n::LocaleId{shot.language, {}, {}});
  appContainer().set(profilesProvider(), galleryProfiles());
  appContainer().set(currentProfileIdProvider(), std::optional<std::string>("1765000000001"));
  appContainer().set(sideWidthProvider(), 0.0);
  // Must agree with the size given to load below.
  appContainer().set(viewSizeProvider(), ViewSize{static_cast<double>(shot.width), 700});
  ASSERT_TRUE(
      load("import Norvane.Profiles\nPageNavigator { ProfilesView { anchors.fill: parent } }", {shot.width, 700}));
  // A "page" shot matches neither condition and is grabbed as loaded.
  if (QLatin1String(shot.screen) == "add") click(find("addProfileButton"));
  if (QLatin1String(shot.screen) == "reorder") click(find("sortButton"));
  QTest::qWait(800);  // every entrance settled
  const QString path =
      QStringLiteral(NORVANE_PROFILES_TESTDATA "/") + QString::fromStdString(shotName(shot)) + QStringLiteral(".png");
  QString why;
  const auto check =
      testing::checkReferencePicture(view_->grabWindow(), path, "NORVANE_UPDATE_PROFILES_PICTURES", &why);
  // Nothing was compared in these two cases, so the test is reported as skipped, not passed.
  if (check == testing::PictureCheck::written || check == testing::PictureCheck::missing)
    GTEST_SKIP() << why.toStdString();
  EXPECT_EQ(check, testing::PictureCheck::matches) << shotName(shot) << ": " << why.toStdString();
}

// Names must be unique within the suite, so no two rows of kShots may be equal.
INSTANTIATE_TEST_SUITE_P(ScreensInBothThemesAndLanguagesAtMobileAndDesktopWidths, ProfilesGalleryTest,
                         ::testing::ValuesIn(kShots), [](const auto& info) { return shotName(info.param); });

}  // namespace
}  // namespace norvane::profiles
