#pragma once
// The catalogue registry's entry points: the table of the seven locales and
// their loaders, registering a locale's catalogue with the runtime, and
// finding the catalogue of a locale name.

#include <QFuture>
#include <QList>
#include <QString>
#include <functional>
#include <utility>

#include "app/l10n/message.h"

namespace norvane::l10n {

using CatalogueLoader = std::function<QFuture<void>()>;

// The seven catalogue names in order ("en", "ko", "ja", "ru", "vi", "zh_CN",
// "zh_TW"), each with a loader that completes at once: every catalogue is part
// of the program.
const QList<std::pair<QString, CatalogueLoader>>& deferredLibraries();

// Registers the catalogue that `localeName` matches with the runtime,
// creating the registry on first use. False, with nothing registered, when
// the name matches no catalogue. Completes at once.
bool initializeMessages(const QString& localeName);

// The catalogue for a name, matched against the names that have one.
const MessageLookup* findGeneratedMessagesFor(const QString& localeName);

// True when findExact() has a catalogue for exactly this name; a failure
// while finding it counts as none.
bool messagesExistFor(const QString& localeName);

// The catalogue named exactly `localeName`, made on first request; none for
// any other name. (Generated from the catalogue files.)
const MessageLookup* findExact(const QString& localeName);

// The English catalogue.
const MessageLookup& englishMessages();

// The keys that screens compute at run time and read through messageByKey.
const QStringList& computedMessageKeys();

}  // namespace norvane::l10n
