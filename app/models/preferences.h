// The preference store: a JSON object of keys in "shared_preferences.json" in
// the data folder, holding the settings record under "config". A store that
// cannot be opened reports isInit() false and is never written over.
//
// Changes apply to the in-memory store at once; the file is written on the
// store's own writer thread (temporary file, sync, rename), so the GUI thread
// never waits on the disk. Writes coalesce: the last state wins. flush() and
// the destructor wait for the pending write, so a quit never loses one.
#pragma once

#include <QString>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/common/app_error.h"
#include "app/models/config.h"
#include "app/models/json_read.h"
#include "app/models/travine_config.h"

namespace norvane {

class Preferences {
 public:
  // The process-wide store at AppPath's sharedPreferencesPath, opened on first use.
  static Preferences& instance();
  // Opens the store kept in `path`; a missing file is an empty store.
  explicit Preferences(QString path);
  ~Preferences();
  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;

  bool isInit() const { return open_; }

  // None when the store did not open or holds no "config"; an error when the
  // stored text is no JSON or the settings reader rejects it.
  Outcome<std::optional<Config>> getConfig() const;
  bool saveConfig(const Config& config);
  // The stored settings record as its JSON object, before it is read into a
  // Config (none when nothing readable is stored).
  std::optional<Json> storedConfigJson() const;
  Outcome<std::optional<TravineConfig>> getTravineConfig() const;
  bool clearTravineConfig();
  // Removes every key the app keeps, the panel client's included.
  bool clearPreferences();

  // Waits until the latest state is on disk; false when that write failed.
  bool flush();

  // Plain access for other parts of the app (the panel client's "v2board_" keys).
  // The setters answer false only when the store did not open.
  std::optional<Json> value(const std::string& key) const;
  bool setValue(const std::string& key, const Json& value);
  bool remove(const std::string& key);

 private:
  class Writer;
  void persist();

  QString path_;
  bool open_ = false;
  Json values_ = Json::object();
  std::unique_ptr<Writer> writer_;
};

// The settings at start: the stored record or the default one, with a stored
// "travine_config" of older versions moved into patchTravineConfig (the old
// key removed and the settings saved). Errors of the readers pass through.
Outcome<Config> loadStartupConfig(Preferences& preferences);

}  // namespace norvane
