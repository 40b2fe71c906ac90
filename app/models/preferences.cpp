/*
 * Keeps the settings as a JSON object in memory and passes whole copies of it to a background
 * thread that saves them. The constructor settles whether the store is open, and each change
 * checks that, alters values_ and calls persist(). Records such as the config are stored as JSON
 * text inside that object, so reading one takes a second decoding. The writer's mutex guards only
 * the state shared with its thread; values_ has no lock, so callers must not use one store from
 * several threads at once.
 */
#include "app/models/preferences.h"

#include <QFile>
#include <QtGlobal>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/models/app_path.h"
#include "app/models/atomic_file.h"

namespace norvane {
namespace {

constexpr const char* kConfigKey = "config";
constexpr const char* kTravineConfigKey = "travine_config";

// Decodes the JSON text stored under a key and reads it with `read`.
template <class T, class F>
Outcome<std::optional<T>> readStored(const Preferences& store, const char* key, F read) {
  const auto value = store.value(key);
  // Nothing stored is a success without a value, kept apart from the errors below so that a caller
  // can use defaults here and stop there.
  if (!value) return std::optional<T>();
  if (!value->is_string()) return fail(std::string(key) + ": stored value is not a JSON text");
  const Json decoded = parseJsonBounded(value->get_ref<const std::string&>());
  if (decoded.is_discarded()) return fail(std::string(key) + ": stored text is not valid JSON");
  auto record = tryRead([&] { return read(decoded); });
  if (!record) return fail(record.error());
  return std::optional<T>(std::move(*record));
}

}  // namespace

// One thread that writes the newest submitted state. A submission replaces
// any state not yet taken, so a burst of changes costs one write.
class Preferences::Writer {
 public:
  explicit Writer(QString path) : path_(std::move(path)), thread_([this] { run(); }) {}

  ~Writer() {
    {
      std::lock_guard lock(mutex_);
      // Set under the lock, or the writer could miss the wake-up between testing its condition and
      // going to sleep.
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void submit(Json state) {
    {
      std::lock_guard lock(mutex_);
      pending_ = std::move(state);
      ++submitted_;
    }
    wake_.notify_all();
  }

  bool flush() {
    std::unique_lock lock(mutex_);
    // Fixed once, so submissions made during the wait do not prolong it. The test is >= because
    // written_ can jump: three submissions saved by one write take it from 0 to 3.
    const auto target = submitted_;
    done_.wait(lock, [&] { return written_ >= target; });
    return lastOk_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return pending_.has_value() || stopping_; });
      // Tests for a pending state, not for stopping_, so one submitted just before destruction is
      // still written before the thread ends.
      if (!pending_) return;
      Json state = std::move(*pending_);
      pending_.reset();
      // Read under the same lock as the state it belongs to; read after the write, it would count
      // submissions that the file does not hold.
      const auto generation = submitted_;
      // Released during the write so that submit() need not wait for the disk.
      lock.unlock();
      QString error;
      const bool ok = writeFileAtomically(path_, QByteArray::fromStdString(state.dump()), &error);
      if (!ok) qWarning("preferences: saving %s failed: %s", qPrintable(path_), qPrintable(error));
      lock.lock();
      lastOk_ = ok;
      // Advances after a failed write too, or flush() would wait forever; lastOk_ carries the
      // failure.
      written_ = generation;
      done_.notify_all();
    }
  }

  const QString path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::optional<Json> pending_;
  unsigned long long submitted_ = 0;
  unsigned long long written_ = 0;
  bool lastOk_ = true;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the members above exist
};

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
  // The writer exists only for a store that opened, so an unreadable file is
  // never written over.
  if (!file.open(QIODevice::ReadOnly)) return;
  const QByteArray bytes = file.readAll();
  Json parsed = parseJsonBounded(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  if (parsed.is_discarded() || !parsed.is_object()) return;
  values_ = std::move(parsed);
  open_ = true;
}

// Defined here because destroying the unique_ptr needs the complete Writer type.
Preferences::~Preferences() = default;

// Without a writer nothing has been changed, so there is nothing to wait for.
bool Preferences::flush() { return writer_ ? writer_->flush() : open_; }

std::optional<Json> Preferences::value(const std::string& key) const {
  if (!open_) return std::nullopt;
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void Preferences::persist() {
  if (!writer_) writer_ = std::make_unique<Writer>(path_);
  writer_->submit(values_);
}

bool Preferences::setValue(const std::string& key, const Json& value) {
  if (!open_) return false;
  values_[key] = value;
  persist();
  return true;
}

bool Preferences::remove(const std::string& key) {
  // Removing an absent key gives false and causes no write.
  if (!open_ || !values_.contains(key)) return false;
  values_.erase(key);
  persist();
  return true;
}

Outcome<std::optional<Config>> Preferences::getConfig() const {
  return readStored<Config>(*this, kConfigKey, [](const Json& j) { return Config::compatibleFromJson(j); });
}

std::optional<Json> Preferences::storedConfigJson() const {
  const auto value = this->value(kConfigKey);
  if (!value || !value->is_string()) return std::nullopt;
  Json decoded = parseJsonBounded(value->get_ref<const std::string&>());
  if (decoded.is_discarded() || !decoded.is_object()) return std::nullopt;
  return decoded;
}

bool Preferences::saveConfig(const Config& config) { return setValue(kConfigKey, config.toJson().dump()); }

Outcome<std::optional<TravineConfig>> Preferences::getTravineConfig() const {
  return readStored<TravineConfig>(*this, kTravineConfigKey, [](const Json& j) { return TravineConfig::fromJson(j); });
}

bool Preferences::clearTravineConfig() { return remove(kTravineConfigKey); }

bool Preferences::clearPreferences() {
  if (!open_) return false;
  values_ = Json::object();
  persist();
  return true;
}

Outcome<Config> loadStartupConfig(Preferences& preferences) {
  auto stored = preferences.getConfig();
  if (!stored) return std::unexpected(stored.error());
  Config config = stored->value_or(Config{});
  // Read before anything is changed, so an error in either record leaves the store as it was.
  auto old = preferences.getTravineConfig();
  if (!old) return std::unexpected(old.error());
  if (*old) {
    config = copyWith(config, [&](Config& c) { c.patchTravineConfig = **old; });
    // Removing the old key makes the move happen once: the next start finds none, keeps the saved
    // config and writes nothing.
    preferences.clearTravineConfig();
    preferences.saveConfig(config);
  }
  return config;
}

}  // namespace norvane
