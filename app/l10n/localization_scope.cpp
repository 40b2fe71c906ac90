/*
 * Keeps one scope per engine as its direct child and picks the locale whose texts it shows. A new
 * language setting or system list, or a LocaleChange event sent to the application, is stored and
 * leads to settle(). That resolves the stored preferences against the supported locales and, only
 * if the result differs from the settled one, installs fonts, loads accessors and emits
 * localeChanged().
 */
#include "app/l10n/localization_scope.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLocale>
#include <QQmlEngine>

#include "app/l10n/script_fonts.h"

// Generated with the QML module Norvane.L10n.
void qml_register_types_Norvane_L10n();

namespace norvane::l10n {

LocalizationScope::LocalizationScope(QQmlEngine* engine)
    : QObject(engine), system_(systemLocales()), qmlObject_(new AppLocalizations(this)) {
  // The scope is the parent and deletes the object; without this the QML engine could take
  // ownership of it and delete it too.
  QQmlEngine::setObjectOwnership(qmlObject_, QQmlEngine::CppOwnership);
  if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
  settle();
}

LocalizationScope* LocalizationScope::install(QQmlEngine* engine) {
  if (LocalizationScope* scope = of(engine)) return scope;
  return new LocalizationScope(engine);
}

LocalizationScope* LocalizationScope::of(const QObject* context) {
  if (!context) return nullptr;
  const QQmlEngine* engine = qobject_cast<const QQmlEngine*>(context);
  if (!engine) engine = qmlEngine(context);
  if (!engine) return nullptr;
  return engine->findChild<LocalizationScope*>(QString(), Qt::FindDirectChildrenOnly);
}

void LocalizationScope::registerQmlTypes() {
  // A static library keeps an object file only when something refers to it:
  // referring to the module's type registration keeps it, and with it the
  // registration that runs when QML imports Norvane.L10n.
  static void (*const volatile keep)() = &qml_register_types_Norvane_L10n;
  (void)keep;
}

LocaleId LocalizationScope::resolve(const QList<LocaleId>& preferred, const QList<LocaleId>& supported) {
  for (const LocaleId& wanted : preferred) {
    const LocaleId* sameLanguage = nullptr;
    for (const LocaleId& candidate : supported) {
      if (candidate.languageCode() != wanted.languageCode()) continue;
      if (candidate.country.value_or(QString()) == wanted.country.value_or(QString())) return candidate;
      // Kept only in case no candidate matches the country too: with zh_CN listed before zh_TW,
      // zh_HK gives zh_CN but zh_TW gives zh_TW.
      if (!sameLanguage) sameLanguage = &candidate;
    }
    if (sameLanguage) return *sameLanguage;
  }
  return supported.isEmpty() ? LocaleId{} : supported.first();
}

void LocalizationScope::setRequestedLocale(const std::optional<LocaleId>& locale) {
  requested_ = locale;
  settle();
}

void LocalizationScope::setSystemLocales(const QList<LocaleId>& locales) {
  system_ = locales;
  settle();
}

QList<LocaleId> LocalizationScope::systemLocales() {
  QList<LocaleId> locales;
  for (const QString& name : QLocale::system().uiLanguages()) locales << LocaleId::fromName(name);
  return locales;
}

bool LocalizationScope::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::LocaleChange && watched == QCoreApplication::instance()) {
    setSystemLocales(systemLocales());
  }
  return QObject::eventFilter(watched, event);
}

void LocalizationScope::settle() {
  // A requested locale replaces the system list, so an unsupported one ends at the first supported
  // locale, not at a system language.
  const LocaleId locale =
      resolve(requested_ ? QList<LocaleId>{*requested_} : system_, AppLocalizationDelegate::supportedLocales());
  if (settled_ == locale || !delegate_.isSupported(locale)) return;
  settled_ = locale;
  installScriptFonts(locale);
  // result() waits for the load, so localeChanged() goes out when localizations() already answers
  // the new accessors.
  instance_ = delegate_.load(locale).result();
  emit localeChanged();
}

}  // namespace norvane::l10n
