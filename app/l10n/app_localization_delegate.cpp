/*
 * Answers which locales the app offers from one fixed list and leaves the loading itself to
 * AppLocalizations.
 */
#include "app/l10n/app_localization_delegate.h"

namespace norvane {

using l10n::LocaleId;

const QList<LocaleId>& AppLocalizationDelegate::supportedLocales() {
  static const QList<LocaleId> locales = {
      {"en", {}, {}}, {"ko", {}, {}},   {"ja", {}, {}},   {"ru", {}, {}},
      {"vi", {}, {}}, {"zh", {}, "CN"}, {"zh", {}, "TW"},
  };
  return locales;
}

bool AppLocalizationDelegate::isSupported(const LocaleId& locale) const {
  const QString language = locale.languageCode();
  for (const LocaleId& supported : supportedLocales()) {
    // Comparing only the language lets zh_HK match through the zh_CN entry; a language outside the
    // list, such as fr, runs through to false.
    if (supported.languageCode() == language) return true;
  }
  return false;
}

QFuture<std::shared_ptr<AppLocalizations>> AppLocalizationDelegate::load(const LocaleId& locale) const {
  return AppLocalizations::load(locale);
}

bool AppLocalizationDelegate::shouldReload(const AppLocalizationDelegate&) const { return false; }

}  // namespace norvane
