#pragma once
// The localisation scope of a QML engine: settles on one supported locale
// (the language setting's, or the system's preferred languages when the
// setting is empty), loads the accessors for it through the delegate, and
// gives QML one AppLocalizations object whose texts follow every load; the
// application draws its text in the fonts of that locale's scripts.

#include <QList>
#include <QObject>
#include <memory>
#include <optional>

#include "app/l10n/app_localization_delegate.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/locale_name.h"

class QQmlEngine;

namespace norvane::l10n {

class LocalizationScope : public QObject {
  Q_OBJECT

 public:
  // The scope of `engine`, made on first call (a child of the engine).
  static LocalizationScope* install(QQmlEngine* engine);
  // The scope of the engine that `context` belongs to (or of `context` when it
  // is an engine); nullptr when there is none.
  static LocalizationScope* of(const QObject* context);

  // Makes the QML module "Norvane.L10n" 1.0 available: its singleton
  // AppLocalizations is, in each engine, that engine's scope's object. Call
  // once before loading QML in a program that links this library statically.
  static void registerQmlTypes();

  // The supported locale chosen for a list of preferred locales: the first
  // preference that a supported locale matches in language and country, else
  // the first supported locale of its language, trying the preferences in
  // order; the first supported locale (English) when none matches.
  static LocaleId resolve(const QList<LocaleId>& preferred, const QList<LocaleId>& supported);

  // The locale of the language setting; nothing follows the system.
  void setRequestedLocale(const std::optional<LocaleId>& locale);
  // The system's preferred locales (read from the system at install, and
  // again when the system's locale changes).
  void setSystemLocales(const QList<LocaleId>& locales);

  LocaleId locale() const { return settled_.value_or(LocaleId{}); }
  // The accessors loaded for the settled locale.
  AppLocalizations* localizations() const { return instance_.get(); }
  // The object QML reads texts through.
  AppLocalizations* qmlObject() const { return qmlObject_; }

 signals:
  void localeChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit LocalizationScope(QQmlEngine* engine);
  static QList<LocaleId> systemLocales();
  void settle();

  AppLocalizationDelegate delegate_;
  std::optional<LocaleId> requested_;
  QList<LocaleId> system_;
  std::optional<LocaleId> settled_;
  std::shared_ptr<AppLocalizations> instance_;
  AppLocalizations* qmlObject_;
};

}  // namespace norvane::l10n
