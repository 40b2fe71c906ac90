// Downloads the application configuration from the configuration sources
// built into the app (inside the signed and enciphered configuration
// asset): the sources are raced, the fastest is asked first (its answer
// deciphered when the source has a key), the others in turn, and a failed
// attempt is retried after 3, 6, 12, 24 and then 30 s.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "app/panel/app_config.h"
#include "app/panel/secure_config.h"

class QNetworkAccessManager;

namespace norvane::panel {

class DomainRacingService;

struct ConfigSource {
  QString url;                           // trimmed, not empty
  std::optional<QString> encryptionKey;  // trimmed; none when blank
  bool operator==(const ConfigSource&) const = default;
};

// Reads the configuration asset "config/config.yaml" with its signature
// "config/config.sig" from an assets folder.
class ConfigFileLoader {
 public:
  // The asset's plain configuration as JSON (YAML maps and lists
  // converted); an empty object when the asset cannot be verified, opened
  // or read as a map.
  static Json loadConfig(const QString& assetsDir, const SecureConfigKeys& keys);
  // The sources at v2board.remote_config.sources of the configuration.
  static std::vector<ConfigSource> getRemoteConfigSources(const Json& config);
  // A YAML text as JSON; none when it is no YAML.
  static std::optional<Json> yamlToJson(const std::string& text);
};

class ConfigService {
 public:
  using Sleep = std::function<QCoro::Task<>(std::chrono::milliseconds)>;
  using SourcesLoader = std::function<std::vector<ConfigSource>()>;

  static constexpr std::chrono::seconds kFirstRetryWait{3};
  static constexpr std::chrono::seconds kMaxRetryWait{30};
  static constexpr std::chrono::seconds kNoSourcesWait{5};
  static constexpr std::chrono::seconds kTimeout{10};

  // `client` follows the app's proxy choice; `sources` is read once.
  ConfigService(QNetworkAccessManager* client, DomainRacingService& racing, std::function<QString()> userAgent,
                SourcesLoader sources, Sleep sleep = {});

  // The configuration, or the last failure's message after `maxAttempts`.
  QCoro::Task<std::expected<AppConfig, QString>> loadConfig(int maxAttempts);

  // Whether the deployment lists any configuration source.
  bool hasSources() { return !sources().empty(); }

  // The back-off after `last`: twice it while under 30 s, else 30 s.
  static std::chrono::milliseconds nextDelay(std::chrono::milliseconds last);
  // host[:port]path-without-trailing-slash[?query], the scheme dropped.
  static QString normalizeUrl(const QString& url);

 private:
  QCoro::Task<std::expected<AppConfig, QString>> loadFromSources(std::vector<ConfigSource> sources);
  QCoro::Task<std::expected<AppConfig, QString>> fetchConfig(ConfigSource source);
  const std::vector<ConfigSource>& sources();

  QNetworkAccessManager* client_;
  DomainRacingService& racing_;
  std::function<QString()> userAgent_;
  SourcesLoader loader_;
  Sleep sleep_;
  std::optional<std::vector<ConfigSource>> sources_;
};

}  // namespace norvane::panel
