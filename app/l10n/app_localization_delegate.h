#pragma once
// AppLocalizationDelegate: what a localisation scope asks of the accessors:
// whether a locale is supported, and loading it.

#include <QFuture>
#include <QList>
#include <memory>

#include "app/l10n/app_localizations.h"
#include "app/l10n/locale_name.h"

namespace norvane {

class AppLocalizationDelegate {
 public:
  // en, ko, ja, ru, vi, zh_CN, zh_TW, in this order.
  static const QList<l10n::LocaleId>& supportedLocales();

  // True when the locale's language (in normal form) is that of a supported
  // locale; the country is not compared, so zh_HK and en_GB are supported.
  bool isSupported(const l10n::LocaleId& locale) const;
  QFuture<std::shared_ptr<AppLocalizations>> load(const l10n::LocaleId& locale) const;
  // The accessors are loaded again only when the locale changes, never
  // because the delegate object was replaced.
  bool shouldReload(const AppLocalizationDelegate& previous) const;
};

}  // namespace norvane
