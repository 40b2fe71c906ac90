/*
 * Finds the built-in catalogue for a locale name and enters it in the runtime's registry.
 * initializeMessages() matches the name against the listed libraries, then registers under the
 * matched name with findGeneratedMessagesFor() as the finder, which matches again against the
 * catalogues themselves.
 */
#include "app/l10n/messages_all.h"

#include <exception>

#include "app/l10n/locale_name.h"
#include "app/l10n/localization_runtime.h"

namespace norvane::l10n {

const QList<std::pair<QString, CatalogueLoader>>& deferredLibraries() {
  static const QList<std::pair<QString, CatalogueLoader>> libraries = [] {
    QList<std::pair<QString, CatalogueLoader>> list;
    for (const char* name : {"en", "ko", "ja", "ru", "vi", "zh_CN", "zh_TW"}) {
      list.append({QString::fromLatin1(name), [] { return QtFuture::makeReadyFuture(); }});
    }
    return list;
  }();
  return libraries;
}

namespace {

const CatalogueLoader* loaderFor(const QString& name) {
  for (const auto& [libraryName, loader] : deferredLibraries()) {
    // The result points into the static list, so it stays valid.
    if (libraryName == name) return &loader;
  }
  return nullptr;
}

}  // namespace

bool initializeMessages(const QString& localeName) {
  const std::optional<QString> match =
      verifiedLocale(localeName, [](const QString& name) { return loaderFor(name) != nullptr; });
  // For an unknown locale nothing is registered and no registry is created.
  if (!match) return false;
  (*loaderFor(*match))();
  LocalizationRuntime& runtime = LocalizationRuntime::instance();
  runtime.initializeRegistry();
  runtime.registerCatalogue(*match, findGeneratedMessagesFor);
  return true;
}

const MessageLookup* findGeneratedMessagesFor(const QString& localeName) {
  const std::optional<QString> match = verifiedLocale(localeName, messagesExistFor);
  // "en_GB" has no catalogue of its own and ends at "en".
  return match ? findExact(*match) : nullptr;
}

bool messagesExistFor(const QString& localeName) {
  try {
    return findExact(localeName) != nullptr;
  } catch (const std::exception&) {
    // An exception while a catalogue is looked up counts as no catalogue.
    return false;
  }
}

}  // namespace norvane::l10n
