/*
 * Checks the locale mapping, the theme menu's entries and the colour list operations that the
 * sign-in settings share. Each test passes plain values and compares the results, without a
 * running app or stored settings.
 */
#include "app/panel/pages/auth_settings.h"

#include <gtest/gtest.h>

namespace norvane::panel {
namespace {

TEST(AuthSettings, LocaleCodesOfStoredAndShownLocales) {
  // The shown locale is Korean for all rows, so a row that wrongly fell back would give "ko"; only
  // the ko_KR row cannot tell the difference.
  const std::pair<const char*, const char*> stored[] = {
      {"zh_HK", "zh_TW"}, {"zh_TW", "zh_TW"}, {"zh_MO", "zh_TW"}, {"zh_SG", "zh_CN"}, {"zh", "zh_CN"}, {"ko_KR", "ko"},
      {"ja", "ja"},       {"ru_RU", "ru"},    {"vi", "vi"},       {"pt_BR", "en"},    {"en_GB", "en"},
  };
  for (const auto& [text, code] : stored)
    EXPECT_EQ(resolveAuthLocaleCode(std::string(text), QLocale(QLocale::Korean)), QLatin1String(code)) << text;
  // Nothing stored, or nothing usable: the locale the app shows.
  EXPECT_EQ(resolveAuthLocaleCode(std::nullopt, QLocale(QLocale::Japanese)), QStringLiteral("ja"));
  // Qt reads this text as the C locale, which sends the resolver to the shown one.
  EXPECT_EQ(resolveAuthLocaleCode(std::string("??"), QLocale(QLocale::Russian)), QStringLiteral("ru"));
  EXPECT_EQ(authLocaleLabel(QStringLiteral("zh_TW")), QString::fromUtf8("繁體中文"));
  EXPECT_EQ(authLocaleLabel(QStringLiteral("pt")), QStringLiteral("English"));
}

TEST(AuthSettings, ThemeMenuTicksTheModeAndPureBlackOnlyInTheDark) {
  using A = AuthThemeMenuAction;
  // Pure black is passed as on here, yet its entry is neither ticked nor enabled because the light
  // brightness is in effect.
  const std::vector<AuthThemeMenuOption> light = resolveAuthThemeMenuOptions(false, true, ThemeMode::light);
  EXPECT_EQ(light, (std::vector<AuthThemeMenuOption>{{A::system, false, true},
                                                     {A::light, true, true},
                                                     {A::dark, false, true},
                                                     {A::pureBlack, false, false},
                                                     {A::themeColor, false, true}}));
  const std::vector<AuthThemeMenuOption> dark = resolveAuthThemeMenuOptions(true, true, ThemeMode::system);
  // System is ticked although the brightness is dark, since the mode ticks follow the mode.
  EXPECT_TRUE(dark[0].ticked);
  EXPECT_EQ(dark[3], (AuthThemeMenuOption{A::pureBlack, true, true}));

  ThemeProps theme;
  EXPECT_EQ(applyAuthThemeMenuAction(theme, A::pureBlack, false), theme) << "pure black is off limits in the light";
  EXPECT_TRUE(applyAuthThemeMenuAction(theme, A::pureBlack, true).pureBlack);
  EXPECT_EQ(applyAuthThemeMenuAction(theme, A::dark, false).themeMode, ThemeMode::dark);
}

TEST(AuthSettings, ColoursCompareWithTheirAlpha) {
  ThemeProps theme = ThemeProps::defaultThemeProps();
  EXPECT_TRUE(themeColorsAtDefaults(theme));
  // The list holds 0xFF0058BC: the same colour with alpha 0 is a new entry.
  const auto added = addThemeColor(theme, 0x000058BC);
  // The assertion ends the test here when nothing was added, because the lines below dereference
  // the result.
  ASSERT_TRUE(added);
  EXPECT_EQ(added->primaryColors.back(), 0x000058BC);
  EXPECT_FALSE(addThemeColor(*added, 0x000058BC)) << "already held";
  EXPECT_FALSE(addThemeColor(theme, 0xFF0058BC)) << "already held";
  EXPECT_EQ(added->primaryColor, theme.primaryColor) << "adding does not choose it";

  ThemeProps changed = *added;
  // The chosen colour and the list both differ from the defaults now; the reset must undo those
  // two and keep pure black and the mode.
  changed.primaryColor = 0xFF795548;
  changed.pureBlack = true;
  changed.themeMode = ThemeMode::dark;
  EXPECT_FALSE(themeColorsAtDefaults(changed));
  const ThemeProps reset = resetThemeColors(changed);
  EXPECT_TRUE(themeColorsAtDefaults(reset));
  EXPECT_TRUE(reset.pureBlack);
  EXPECT_EQ(reset.themeMode, ThemeMode::dark);
}

}  // namespace
}  // namespace norvane::panel
