#include "app/l10n/app_localizations.h"

#include <stdexcept>

#include "app/l10n/localization_runtime.h"
#include "app/l10n/localization_scope.h"
#include "app/l10n/messages_all.h"

namespace norvane {

using l10n::LocalizationRuntime;

AppLocalizations::AppLocalizations(QObject* parent) : QObject(parent) {
  connect(&LocalizationRuntime::instance(), &LocalizationRuntime::currentLocaleChanged, this,
          &AppLocalizations::localeChanged);
}

QFuture<std::shared_ptr<AppLocalizations>> AppLocalizations::load(const l10n::LocaleId& locale) {
  const QString name = l10n::canonicalizedLocale(locale.loadName());
  // Whether or not a catalogue matched, the load completes: the locale
  // becomes current under the name formed here, not the catalogue's name.
  l10n::initializeMessages(name);
  LocalizationRuntime& runtime = LocalizationRuntime::instance();
  runtime.setCurrentLocale(name);
  auto instance = std::make_shared<AppLocalizations>();
  runtime.setCurrentInstance(instance);
  return QtFuture::makeReadyFuture(std::move(instance));
}

std::shared_ptr<AppLocalizations> AppLocalizations::current() {
  if (auto instance = LocalizationRuntime::instance().currentInstance()) {
    return std::static_pointer_cast<AppLocalizations>(instance);
  }
  // Start-up code (tray, controller) may read texts before the first load;
  // instances hold no state, so a shared one answers the fallback texts.
  static const auto beforeFirstLoad = std::make_shared<AppLocalizations>();
  return beforeFirstLoad;
}

AppLocalizations* AppLocalizations::maybeOf(const QObject* context) {
  const l10n::LocalizationScope* scope = l10n::LocalizationScope::of(context);
  return scope ? scope->localizations() : nullptr;
}

AppLocalizations* AppLocalizations::of(const QObject* context) {
  AppLocalizations* localizations = maybeOf(context);
  if (!localizations) throw std::logic_error("AppLocalizations::of: the object is outside any localisation scope");
  return localizations;
}

AppLocalizations* AppLocalizations::create(QQmlEngine* engine, QJSEngine*) {
  return l10n::LocalizationScope::install(engine)->qmlObject();
}

QString AppLocalizations::messageByKey(const QString& key) const { return text(key, key); }

QString AppLocalizations::localeName() const { return LocalizationRuntime::instance().currentLocale(); }

QString AppLocalizations::text(const QString& fallback, const QString& key) {
  return LocalizationRuntime::instance().text(fallback, key);
}

QString AppLocalizations::format(const QString& key, const l10n::MessageArgs& args) {
  // The current catalogue's message, else the English one: the English
  // message builds the fallback text, and for a plural message it chooses its
  // form by the current locale's plural rule.
  LocalizationRuntime& runtime = LocalizationRuntime::instance();
  if (std::optional<QString> translated = runtime.lookup(key, args)) return *translated;
  return l10n::englishMessages().find(key)->apply(args, runtime.currentLocale());
}

QString translateKey(const QString& key) { return LocalizationRuntime::instance().text(key, key); }

AppLocalizations& appLocalizations() {
  static const std::shared_ptr<AppLocalizations> first = AppLocalizations::current();
  return *first;
}

}  // namespace norvane
