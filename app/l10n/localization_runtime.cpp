/*
 * Holds the locale name and the catalogue pointers that text lookups share. A lookup goes from
 * text() through lookup() to currentCatalogue(), which matches the current locale to a registered
 * name and remembers the result, a miss included. initializeRegistry() has to run before
 * registerCatalogue(), which otherwise does nothing.
 */
#include "app/l10n/localization_runtime.h"

#include "app/l10n/locale_name.h"

namespace norvane::l10n {

LocalizationRuntime& LocalizationRuntime::instance() {
  static LocalizationRuntime runtime;
  return runtime;
}

QString LocalizationRuntime::currentLocale() {
  if (!currentLocale_) currentLocale_ = QStringLiteral("en_US");
  return *currentLocale_;
}

void LocalizationRuntime::setCurrentLocale(const QString& name) {
  currentLocale_ = name;
  // Emitted after the assignment, so handlers read the new locale, and even when the name is
  // unchanged.
  emit currentLocaleChanged();
}

QLocale LocalizationRuntime::currentQLocale() { return QLocale(currentLocale()); }

void LocalizationRuntime::initializeRegistry() {
  // Assigned, not emplaced: clang takes the nested struct for one without a
  // default constructor inside the class that declares it.
  if (!registry_) registry_ = Registry{};
}

void LocalizationRuntime::registerCatalogue(const QString& name, const Finder& finder) {
  if (!registry_ || registry_->catalogues.contains(name)) return;
  const QString canonical = canonicalizedLocale(name);
  const MessageLookup* catalogue = finder(canonical);
  if (!catalogue) return;
  // The registry keeps bare pointers, so a catalogue must outlive its entry here.
  registry_->catalogues.insert(name, catalogue);
  registry_->catalogues.insert(canonical, catalogue);
  // A miss cached under this very name would otherwise hide the catalogue just entered.
  if (registry_->lastLocale == name) {
    registry_->lastLocale.reset();
    registry_->lastCatalogue = nullptr;
  }
}

QStringList LocalizationRuntime::registeredNames() const {
  QStringList names = registry_ ? registry_->catalogues.keys() : QStringList();
  names.sort();
  return names;
}

const MessageLookup* LocalizationRuntime::currentCatalogue() {
  if (!registry_) return nullptr;
  const QString locale = currentLocale();
  if (registry_->lastLocale != locale) {
    const auto& catalogues = registry_->catalogues;
    // With only "ru" registered, "ru_RU" matches "ru"; with no match the locale itself is looked
    // up, which gives nullptr.
    const QString match =
        verifiedLocale(locale, [&](const QString& name) { return catalogues.contains(name); }).value_or(locale);
    registry_->lastLocale = locale;
    registry_->lastCatalogue = catalogues.value(match, nullptr);
  }
  return registry_->lastCatalogue;
}

std::optional<QString> LocalizationRuntime::lookup(const QString& key, const MessageArgs& args) {
  const MessageLookup* catalogue = currentCatalogue();
  if (!catalogue) return std::nullopt;
  const Message* message = catalogue->find(key);
  if (!message) return std::nullopt;
  // The plural rule follows the current locale's name, say "ru_RU", not the name of the catalogue
  // that matched.
  return message->apply(args, currentLocale());
}

QString LocalizationRuntime::text(const QString& fallback, const QString& key, const MessageArgs& args) {
  return lookup(key.isEmpty() ? fallback : key, args).value_or(fallback);
}

void LocalizationRuntime::reset() {
  currentLocale_.reset();
  registry_.reset();
  currentInstance_.reset();
}

}  // namespace norvane::l10n
