// The preference store: a JSON object of keys in "shared_preferences.json" in
// the data folder, holding the settings record under "config". A store that
// cannot be opened reports isInit() false and is never written over.
#pragma once

#include <QString>
#include <expected>
#include <optional>
#include <string>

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

  bool isInit() const { return open_; }

  // None when the store did not open or holds no "config"; an error when the
  // stored text is no JSON or the settings reader rejects it.
  std::expected<std::optional<Config>, std::string> getConfig() const;
  bool saveConfig(const Config& config);
  std::expected<std::optional<TravineConfig>, std::string> getTravineConfig() const;
  bool clearTravineConfig();
  // Removes every key the app keeps, the panel client's included.
  bool clearPreferences();

  // Plain access for other parts of the app (the panel client's "v2board_" keys).
  std::optional<Json> value(const std::string& key) const;
  bool setValue(const std::string& key, const Json& value);
  bool remove(const std::string& key);

 private:
  bool persist();

  QString path_;
  bool open_ = false;
  Json values_ = Json::object();
};

// The settings at start: the stored record or the default one, with a stored
// "travine_config" of older versions moved into patchTravineConfig (the old
// key removed and the settings saved). Errors of the readers pass through.
std::expected<Config, std::string> loadStartupConfig(Preferences& preferences);

}  // namespace norvane
