// The sign-in frame's language and theme choices: the seven languages with
// their own names, the theme menu's entries and what choosing one writes.
#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/settings_parts.h"
#include "app/views/config/theme_colors.h"

namespace norvane::panel {

enum class AuthThemeMenuAction { system, light, dark, pureBlack, themeColor };

struct AuthThemeMenuOption {
  AuthThemeMenuAction action;
  bool ticked = false;
  bool enabled = true;
  bool operator==(const AuthThemeMenuOption&) const = default;
};

// The menu's languages, in its order.
QStringList authLocaleCodes();
// "zh_TW" for Chinese of Taiwan, Hong Kong and Macao, "zh_CN" for other
// Chinese; "ko", "ja", "ru", "vi" as they are; "en" for anything else.
QString normalizeAuthLocaleCode(const QLocale& locale);
// The stored locale setting's code when it names one of the seven, else
// the code of the locale the app shows.
QString resolveAuthLocaleCode(const std::optional<std::string>& stored, const QLocale& shown);
// Each language under its own name ("English" for anything unknown).
QString authLocaleLabel(const QString& code);

std::vector<AuthThemeMenuOption> resolveAuthThemeMenuOptions(bool darkInEffect, bool pureBlack, ThemeMode mode);
// The theme settings after choosing a mode or the pure-black entry (which
// changes nothing unless the dark brightness is in effect).
ThemeProps applyAuthThemeMenuAction(ThemeProps theme, AuthThemeMenuAction action, bool darkInEffect);

// The colour dialog changes the colour list as the theme page does.
using config::addThemeColor;
using config::resetThemeColors;
using config::themeColorsAtDefaults;

}  // namespace norvane::panel
