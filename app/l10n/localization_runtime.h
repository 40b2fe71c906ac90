#pragma once
// The process-wide localisation state: the current locale, the registry of
// loaded catalogues with its one-entry cache, and the text lookup that every
// accessor goes through. Used on the UI thread only.

#include <QHash>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "app/l10n/message.h"

namespace norvane::l10n {

class LocalizationRuntime : public QObject {
  Q_OBJECT

 public:
  using Finder = std::function<const MessageLookup*(const QString&)>;

  static LocalizationRuntime& instance();

  // The current locale name. Unset before the first load; reading it then
  // makes it "en_US".
  QString currentLocale();
  void setCurrentLocale(const QString& name);
  // The current locale for formatting dates and numbers, so that they follow
  // the loaded language as the texts do.
  QLocale currentQLocale();

  // Creates the registry the first time; later calls leave it as it is.
  // Before it exists every lookup answers its fallback text.
  void initializeRegistry();
  bool hasRegistry() const { return registry_.has_value(); }

  // Enters the catalogue that `finder` gives for the canonical form of `name`
  // under both names, unless `name` is registered already.
  void registerCatalogue(const QString& name, const Finder& finder);
  // Names with a catalogue, for inspection.
  QStringList registeredNames() const;

  // The catalogue serving the current locale, or none.
  const MessageLookup* currentCatalogue();

  // The current catalogue's text for `key` with `args`, or nothing when there
  // is no catalogue or it lacks the key.
  std::optional<QString> lookup(const QString& key, const MessageArgs& args = {});
  // The same, answering `fallback` where there is no text; an empty key
  // looks up the fallback text itself.
  QString text(const QString& fallback, const QString& key, const MessageArgs& args = {});

  // The accessor instance published by the last load; kept here so that
  // reset() clears it with the rest of the state.
  std::shared_ptr<QObject> currentInstance() const { return currentInstance_; }
  void setCurrentInstance(std::shared_ptr<QObject> instance) { currentInstance_ = std::move(instance); }

  // Returns to the start-up state: no current locale, no registry. Tests use
  // it to begin from a fresh process state.
  void reset();

 signals:
  // Emitted whenever a load sets the current locale.
  void currentLocaleChanged();

 private:
  struct Registry {
    QHash<QString, const MessageLookup*> catalogues;
    std::optional<QString> lastLocale;
    const MessageLookup* lastCatalogue = nullptr;
  };

  std::optional<QString> currentLocale_;
  std::optional<Registry> registry_;
  std::shared_ptr<QObject> currentInstance_;
};

}  // namespace norvane::l10n
