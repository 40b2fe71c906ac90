#include "app/models/preferences.h"

#include <QFile>

#include "app/models/app_path.h"
#include "app/models/atomic_file.h"

namespace norvane {
namespace {

constexpr const char* kConfigKey = "config";
constexpr const char* kTravineConfigKey = "travine_config";

// Decodes the JSON text stored under a key and reads it with `read`.
template <class T, class F>
std::expected<std::optional<T>, std::string> readStored(const Preferences& store, const char* key, F read) {
  const auto value = store.value(key);
  if (!value) return std::optional<T>();
  if (!value->is_string()) return std::unexpected(std::string(key) + ": stored value is not a JSON text");
  const Json decoded = Json::parse(value->get_ref<const std::string&>(), nullptr, false);
  if (decoded.is_discarded()) return std::unexpected(std::string(key) + ": stored text is not valid JSON");
  auto record = tryRead([&] { return read(decoded); });
  if (!record) return std::unexpected(record.error());
  return std::optional<T>(std::move(*record));
}

}  // namespace

Preferences& Preferences::instance() {
  static Preferences preferences(AppPath::instance().sharedPreferencesPath());
  return preferences;
}

Preferences::Preferences(QString path) : path_(std::move(path)) {
  QFile file(path_);
  if (!file.exists()) {
    open_ = true;
    return;
  }
  if (!file.open(QIODevice::ReadOnly)) return;
  const QByteArray bytes = file.readAll();
  Json parsed = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return;
  values_ = std::move(parsed);
  open_ = true;
}

std::optional<Json> Preferences::value(const std::string& key) const {
  if (!open_) return std::nullopt;
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

bool Preferences::persist() {
  return writeFileAtomically(path_, QByteArray::fromStdString(values_.dump()));
}

bool Preferences::setValue(const std::string& key, const Json& value) {
  if (!open_) return false;
  Json previous = values_;
  values_[key] = value;
  if (persist()) return true;
  values_ = std::move(previous);
  return false;
}

bool Preferences::remove(const std::string& key) {
  if (!open_ || !values_.contains(key)) return false;
  Json previous = values_;
  values_.erase(key);
  if (persist()) return true;
  values_ = std::move(previous);
  return false;
}

std::expected<std::optional<Config>, std::string> Preferences::getConfig() const {
  return readStored<Config>(*this, kConfigKey, [](const Json& j) { return Config::compatibleFromJson(j); });
}

bool Preferences::saveConfig(const Config& config) { return setValue(kConfigKey, config.toJson().dump()); }

std::expected<std::optional<TravineConfig>, std::string> Preferences::getTravineConfig() const {
  return readStored<TravineConfig>(*this, kTravineConfigKey, [](const Json& j) { return TravineConfig::fromJson(j); });
}

bool Preferences::clearTravineConfig() { return remove(kTravineConfigKey); }

bool Preferences::clearPreferences() {
  if (!open_) return false;
  Json previous = values_;
  values_ = Json::object();
  if (persist()) return true;
  values_ = std::move(previous);
  return false;
}

std::expected<Config, std::string> loadStartupConfig(Preferences& preferences) {
  auto stored = preferences.getConfig();
  if (!stored) return std::unexpected(stored.error());
  Config config = stored->value_or(Config{});
  auto old = preferences.getTravineConfig();
  if (!old) return std::unexpected(old.error());
  if (*old) {
    config = copyWith(config, [&](Config& c) { c.patchTravineConfig = **old; });
    preferences.clearTravineConfig();
    preferences.saveConfig(config);
  }
  return config;
}

}  // namespace norvane
