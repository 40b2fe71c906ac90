/*
 * Maps locales onto the seven menu languages and turns theme menu choices into settings. A stored
 * locale passes through resolveAuthLocaleCode and normalizeAuthLocaleCode, with the shown locale
 * as fallback. The theme functions work on values only, so the caller must keep the returned
 * ThemeProps.
 */
#include "app/panel/pages/auth_settings.h"

namespace norvane::panel {

QStringList authLocaleCodes() {
  return {QStringLiteral("zh_CN"), QStringLiteral("zh_TW"), QStringLiteral("en"), QStringLiteral("ko"),
          QStringLiteral("ja"),    QStringLiteral("ru"),    QStringLiteral("vi")};
}

QString normalizeAuthLocaleCode(const QLocale& locale) {
  switch (locale.language()) {
    case QLocale::Chinese: {
      // The territory decides before the script: zh_HK gives zh_TW and zh_SG gives zh_CN. The
      // script counts only when no territory is set.
      const QLocale::Territory territory = locale.territory();
      const bool traditional =
          territory == QLocale::Taiwan || territory == QLocale::HongKong || territory == QLocale::Macao ||
          (territory == QLocale::AnyTerritory && locale.script() == QLocale::TraditionalChineseScript);
      return traditional ? QStringLiteral("zh_TW") : QStringLiteral("zh_CN");
    }
    case QLocale::Korean:
      return QStringLiteral("ko");
    case QLocale::Japanese:
      return QStringLiteral("ja");
    case QLocale::Russian:
      return QStringLiteral("ru");
    case QLocale::Vietnamese:
      return QStringLiteral("vi");
    default:
      return QStringLiteral("en");
  }
}

QString resolveAuthLocaleCode(const std::optional<std::string>& stored, const QLocale& shown) {
  if (stored && !stored->empty()) {
    const QLocale parsed(QString::fromStdString(*stored));
    if (parsed.language() != QLocale::C) {
      const QString code = normalizeAuthLocaleCode(parsed);
      if (authLocaleCodes().contains(code)) return code;
    }
  }
  return normalizeAuthLocaleCode(shown);
}

QString authLocaleLabel(const QString& code) {
  if (code == QLatin1String("zh_CN")) return QString::fromUtf8("简体中文");
  if (code == QLatin1String("zh_TW")) return QString::fromUtf8("繁體中文");
  if (code == QLatin1String("ko")) return QString::fromUtf8("한국어");
  if (code == QLatin1String("ja")) return QString::fromUtf8("日本語");
  if (code == QLatin1String("ru")) return QString::fromUtf8("Русский");
  if (code == QLatin1String("vi")) return QString::fromUtf8("Tiếng Việt");
  return QStringLiteral("English");
}

std::vector<AuthThemeMenuOption> resolveAuthThemeMenuOptions(bool darkInEffect, bool pureBlack, ThemeMode mode) {
  using A = AuthThemeMenuAction;
  // The mode ticks follow the chosen mode, not the brightness: with system mode on a dark desktop,
  // system is ticked and dark is not. Pure black depends on the brightness in effect.
  return {{A::system, mode == ThemeMode::system, true},
          {A::light, mode == ThemeMode::light, true},
          {A::dark, mode == ThemeMode::dark, true},
          {A::pureBlack, darkInEffect && pureBlack, darkInEffect},
          {A::themeColor, false, true}};
}

ThemeProps applyAuthThemeMenuAction(ThemeProps theme, AuthThemeMenuAction action, bool darkInEffect) {
  switch (action) {
    case AuthThemeMenuAction::system:
      theme.themeMode = ThemeMode::system;
      break;
    case AuthThemeMenuAction::light:
      theme.themeMode = ThemeMode::light;
      break;
    case AuthThemeMenuAction::dark:
      theme.themeMode = ThemeMode::dark;
      break;
    case AuthThemeMenuAction::pureBlack:
      // Choosing the entry again switches it back off; the mode stays as it was.
      if (darkInEffect) theme.pureBlack = !theme.pureBlack;
      break;
    case AuthThemeMenuAction::themeColor:
      break;
  }
  return theme;
}

}  // namespace norvane::panel
