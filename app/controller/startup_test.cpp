/*
 * Checks the locale parsing, the first runtime record and how a whole start reports the state of
 * the settings file. The last test runs initApp() on a real file in a temporary directory and
 * without a window, so it covers setting aside, opening and loading together.
 */
#include "app/controller/startup.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/models/preferences.h"
#include "app/state/global_state.h"

namespace norvane {
namespace {

TEST(StartupTest, LanguageSettingBecomesALocale) {
  struct Case {
    std::optional<std::string> setting;
    std::optional<QString> language, script, country;
    bool some;
  };
  // Columns are setting, language, script, country and whether a locale is expected. Two parts
  // fill the country, not the script; four parts, an empty text and no setting give nothing.
  const Case cases[] = {
      {"zh", "zh", std::nullopt, std::nullopt, true},
      {"zh_CN", "zh", std::nullopt, "CN", true},
      {"zh_Hant_TW", "zh", "Hant", "TW", true},
      {"a_b_c_d", {}, {}, {}, false},
      {"", {}, {}, {}, false},
      {std::nullopt, {}, {}, {}, false},
  };
  for (const Case& c : cases) {
    const auto locale = localeForSetting(c.setting);
    ASSERT_EQ(locale.has_value(), c.some) << c.setting.value_or("<none>");
    // Rows without a locale stop here, since their expected language is empty and must not be
    // dereferenced below.
    if (!locale) continue;
    EXPECT_EQ(locale->language, *c.language);
    EXPECT_EQ(locale->script, c.script);
    EXPECT_EQ(locale->country, c.country);
  }
}

TEST(StartupTest, FirstRuntimeRecord) {
  const AppState state = initialAppState(14, Brightness::dark);
  EXPECT_EQ(state.pageLabel, PageLabel::dashboard);
  EXPECT_EQ(state.coreStatus, CoreStatus::connecting);
  EXPECT_EQ(state.version, 14);
  EXPECT_EQ(state.brightness, Brightness::dark);
  // initialAppState() does not set this field, so false is its default.
  EXPECT_FALSE(state.isInit);
}

// Only settings that were read cleanly count as usable: an unreadable file
// (set aside) must not let start-up trust the default, empty profile list.
TEST(StartupTest, SettingsReadabilityIsReported) {
  struct Case {
    QByteArray fileText;  // empty: no file
    bool usable;
    std::size_t profiles;
  };
  // A missing file is an ordinary first start: usable, with no profiles. Broken JSON gives the
  // same empty list but is not usable, so only the flag tells the two apart.
  const Case cases[] = {
      {"", true, 0},
      // The settings file keeps the configuration as a JSON text under "config".
      {R"({"config":"{\"profiles\":[{\"id\":\"p1\",\"label\":\"one\",\"autoUpdateDuration\":86400000000}],\"currentProfileId\":\"p1\"}"})",
       true, 1},
      {"{not json", false, 0},
  };
  for (const Case& c : cases) {
    // A new directory for each row keeps a file written or set aside in one row out of the next.
    QTemporaryDir dir;
    const QString path = dir.filePath("shared_preferences.json");
    if (!c.fileText.isEmpty()) {
      // Closes at the end of this block, which flushes the text before initApp() reads it.
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(c.fileText);
    }
    GlobalState state;
    // Declared out here so that the store outlives the callback that returns a reference to it; it
    // is built only when initApp() asks.
    std::unique_ptr<Preferences> preferences;
    const StartupResult result = initApp(
        state, 12, path,
        [&]() -> Preferences& {
          preferences = std::make_unique<Preferences>(path);
          return *preferences;
        },
        nullptr);
    EXPECT_EQ(result.preferencesUsable, c.usable) << c.fileText.toStdString();
    EXPECT_EQ(state.config.profiles.size(), c.profiles);
  }
}

}  // namespace
}  // namespace norvane
