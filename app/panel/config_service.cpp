/*
 * Turns the sealed configuration asset into a list of sources and downloads the application
 * configuration from one of them. ConfigFileLoader checks and opens the asset, converts its YAML
 * to JSON and picks out the sources. ConfigService reads that list once, then in each attempt
 * races the sources, fetches the winner and drops it from the round if it fails, until one yields
 * a valid AppConfig or none is left. Failures travel upward as messages, and the retry loop
 * chooses its wait by comparing the message with the one for an empty source list.
 */
#include "app/panel/config_service.h"

#include <yaml-cpp/yaml.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QUrl>

#include "app/core/completer.h"
#include "app/http/request.h"
#include "app/panel/domain_racing_service.h"
#include "app/panel/panel_http.h"

namespace norvane::panel {
namespace {

// Also serves as a marker: loadConfig compares a failure with this text to choose the fixed wait,
// so both places must use this constant.
const QString kNoSources = QStringLiteral("No configuration sources found");

void debug(const QString& line) { qDebug().noquote() << line; }

// A source's address as logs and messages show it: its query and user part
// hidden, since a source may carry a token there.
QString shown(const QString& url) { return redactedUrl(QUrl(url)); }

// Scalars stay strings whatever they look like: `port: 80` gives "80", not a number. Null nodes
// become JSON null, and a repeated key keeps its last value. A key that is itself a list or map
// makes the conversion throw. The depth limit bounds the recursion.
Json yamlNodeToJson(const YAML::Node& node, int depth) {
  if (depth > kMaxJsonDepth) throw FormatError("the YAML nests too deep");
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& item : node) out[item.first.as<std::string>()] = yamlNodeToJson(item.second, depth + 1);
      return out;
    }
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : node) out.push_back(yamlNodeToJson(item, depth + 1));
      return out;
    }
    case YAML::NodeType::Scalar:
      return node.Scalar();
    default:
      return nullptr;
  }
}

// An unreadable file gives none and an empty file gives an empty string, so callers can tell the
// two apart.
std::optional<QString> readText(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return QString::fromUtf8(file.readAll());
}

// Outside the coroutines: GCC 12 destroys a class-type temporary of "?:"
// inside a coroutine twice.
void logSourceFailure(const QString& url, const QString& failure, bool last) {
  debug(QStringLiteral("[ConfigService] Config source failed: %1 (%2). %3")
            .arg(shown(url), failure,
                 last ? QStringLiteral("No more sources left.") : QStringLiteral("Trying next source.")));
}

}  // namespace

// None means the text could not be parsed or converted. A lone word is valid YAML and comes back
// as a JSON string, so callers must check for an object themselves.
std::optional<Json> ConfigFileLoader::yamlToJson(const std::string& text) {
  try {
    return yamlNodeToJson(YAML::Load(text), 0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json ConfigFileLoader::loadConfig(const QString& assetsDir, const SecureConfigKeys& keys) {
  const QDir dir(assetsDir);
  // A missing asset returns without a log line, while an asset without its signature is logged.
  const auto envelope = readText(dir.filePath(QStringLiteral("config/config.yaml")));
  if (!envelope) return Json::object();
  const auto signature = readText(dir.filePath(QStringLiteral("config/config.sig")));
  if (!signature) {
    debug(QStringLiteral("Error loading secure config file: the signature cannot be read"));
    return Json::object();
  }
  // This comes before the YAML parser, so text that fails verification or decryption is never
  // parsed.
  const auto plain = SecureConfigCodec::verifyAndDecrypt(envelope->toStdString(), signature->toStdString(), keys);
  if (!plain) {
    debug(QStringLiteral("Error loading secure config file: %1").arg(QString::fromStdString(plain.error())));
    return Json::object();
  }
  const auto json = yamlToJson(*plain);
  return json && json->is_object() ? *json : Json::object();
}

std::vector<ConfigSource> ConfigFileLoader::getRemoteConfigSources(const Json& config) {
  std::vector<ConfigSource> sources;
  // Walks down by pointer, without copying. Each step checks for an object and the key before
  // indexing: with {"v2board": 1} the second step finds a number and the result is empty.
  const Json* node = &config;
  for (const char* step : {"v2board", "remote_config"}) {
    if (!node->is_object() || !node->contains(step)) return sources;
    node = &(*node)[step];
  }
  if (!node->is_object() || !node->contains("sources") || !(*node)["sources"].is_array()) return sources;
  for (const Json& item : (*node)["sources"]) {
    // A malformed entry is skipped on its own and the others keep their order, which is the order
    // of trial when a race gives no winner.
    if (!item.is_object() || !item.contains("url") || !item["url"].is_string()) continue;
    const QString url = QString::fromStdString(item["url"].get<std::string>()).trimmed();
    if (url.isEmpty()) continue;
    ConfigSource source{url, std::nullopt};
    if (item.contains("encryption_key") && item["encryption_key"].is_string()) {
      const QString key = QString::fromStdString(item["encryption_key"].get<std::string>()).trimmed();
      // A blank key counts as no key; otherwise fetchConfig would try to decipher a plain answer.
      if (!key.isEmpty()) source.encryptionKey = key;
    }
    sources.push_back(source);
  }
  return sources;
}

// The client and the racing service are not owned and must outlive this object. An empty `sleep`
// selects the real timer.
ConfigService::ConfigService(QNetworkAccessManager* client, DomainRacingService& racing,
                             std::function<QString()> userAgent, SourcesLoader sources, Sleep sleep)
    : client_(client),
      racing_(racing),
      userAgent_(std::move(userAgent)),
      loader_(std::move(sources)),
      sleep_(sleep ? std::move(sleep) : Sleep(&sleepFor)) {}

std::chrono::milliseconds ConfigService::nextDelay(std::chrono::milliseconds last) {
  // For example, 12 s gives 24 s, while 24 s doubles to 48 s and is cut to 30 s.
  const auto doubled = last * 2;
  return doubled < kMaxRetryWait ? doubled : std::chrono::milliseconds(kMaxRetryWait);
}

QString ConfigService::normalizeUrl(const QString& url) {
  const QUrl parsed(url.trimmed());
  if (parsed.isValid() && !parsed.host().isEmpty()) {
    QString out = parsed.host().toLower();
    // The port is -1 when the URL names none. Default ports are not filled in, so a URL with :443
    // and one without it differ.
    if (parsed.port() >= 0) out += QLatin1Char(':') + QString::number(parsed.port());
    QString path = parsed.path();
    if (path.endsWith(QLatin1Char('/'))) path.chop(1);
    out += path;
    if (parsed.hasQuery()) out += QLatin1Char('?') + parsed.query();
    return out;
  }
  // Text without a recognisable host is kept as written, apart from outer blanks and one final
  // slash.
  QString out = url.trimmed();
  if (out.endsWith(QLatin1Char('/'))) out.chop(1);
  return out;
}

const std::vector<ConfigSource>& ConfigService::sources() {
  // An empty result is remembered too, so the loader runs only once. The list is not replaced
  // afterwards, which keeps the returned reference valid.
  if (!sources_) {
    std::vector<ConfigSource> read;
    for (ConfigSource source : loader_ ? loader_() : std::vector<ConfigSource>{}) {
      source.url = source.url.trimmed();
      if (source.encryptionKey) source.encryptionKey = source.encryptionKey->trimmed();
      if (source.encryptionKey && source.encryptionKey->isEmpty()) source.encryptionKey.reset();
      if (!source.url.isEmpty()) read.push_back(source);
    }
    sources_ = std::move(read);
  }
  return *sources_;
}

QCoro::Task<std::expected<AppConfig, QString>> ConfigService::loadConfig(int maxAttempts) {
  if (maxAttempts < 1) co_return std::unexpected(QStringLiteral("Invalid retry count: %1").arg(maxAttempts));
  std::chrono::milliseconds delay = kFirstRetryWait;
  QString failure;
  for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
    std::expected<AppConfig, QString> loaded = std::unexpected(kNoSources);
    // The list is passed by value: the round erases sources from its copy, and the next attempt
    // starts with all of them again.
    if (!sources().empty()) loaded = co_await loadFromSources(sources());
    if (loaded) co_return loaded;
    failure = loaded.error();
    // Leaves before the wait, so four attempts sleep three times: 3, 6 and 12 s.
    if (attempt == maxAttempts) break;
    const auto wait = failure == kNoSources ? std::chrono::milliseconds(kNoSourcesWait) : delay;
    debug(QStringLiteral("[ConfigService] Failed to load config (attempt %1/%2): %3. Retrying in %4s.")
              .arg(attempt)
              .arg(maxAttempts)
              .arg(failure)
              .arg(std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
    co_await sleep_(wait);
    delay = nextDelay(delay);
  }
  co_return std::unexpected(failure);
}

QCoro::Task<std::expected<AppConfig, QString>> ConfigService::loadFromSources(std::vector<ConfigSource> remaining) {
  std::optional<QString> lastFailure;
  while (!remaining.empty()) {
    QStringList urls;
    for (const ConfigSource& source : remaining) urls.append(source.url);
    const RaceOptions direct;
    const auto winner = co_await racing_.raceSelectFastestDomain(urls, direct);
    // Index 0 stands unless a match is found, so a race without a usable winner falls back to the
    // declared order.
    std::size_t taken = 0;
    bool matched = false;
    if (winner) {
      const QString normalized = normalizeUrl(winner->domain);
      for (std::size_t i = 0; i < remaining.size() && !matched; ++i) {
        if (normalizeUrl(remaining[i].url) == normalized) taken = i, matched = true;
      }
      // Runs only when the normalized forms did not match. It compares the raw texts, case
      // included, and accepts either one as the ending of the other.
      for (std::size_t i = 0; i < remaining.size() && !matched; ++i) {
        if (remaining[i].url.endsWith(winner->domain) || winner->domain.endsWith(remaining[i].url)) {
          taken = i, matched = true;
        }
      }
    }
    if (!matched) {
      debug(QStringLiteral("[ConfigService] Domain racing did not produce a winner. Trying config source in declared "
                           "order: %1")
                .arg(shown(remaining.front().url)));
    }
    // Copied before the erase, which would invalidate a reference. Each round removes one source,
    // so the loop ends after at most one fetch per source.
    const ConfigSource source = remaining[taken];
    remaining.erase(remaining.begin() + std::ptrdiff_t(taken));
    auto fetched = co_await fetchConfig(source);
    if (fetched) co_return fetched;
    lastFailure = fetched.error();
    logSourceFailure(source.url, fetched.error(), remaining.empty());
  }
  // The fallback value applies only when the list was empty from the start.
  co_return std::unexpected(lastFailure.value_or(kNoSources));
}

QCoro::Task<std::expected<AppConfig, QString>> ConfigService::fetchConfig(ConfigSource source) {
  HttpExchange request;
  request.url = QUrl(source.url);
  request.headers.append(qMakePair(QByteArray("Accept"), QByteArray("application/json")));
  request.headers.append(qMakePair(QByteArray("user-agent"), resolveAppUserAgent(userAgent_).toUtf8()));
  request.connectTimeout = kTimeout;
  request.receiveTimeout = kTimeout;
  const HttpOutcome outcome = co_await exchange(client_, request);
  if (!outcome.ok()) co_return std::unexpected(outcome.message);
  // Nothing but 200 is accepted, so an empty success such as 204 counts as a failure and the next
  // source gets its turn.
  if (outcome.status != 200) {
    co_return std::unexpected(QStringLiteral("Config request failed: HTTP %1").arg(outcome.status.value_or(0)));
  }
  Json json;
  if (source.encryptionKey) {
    const auto plain =
        DecryptService::decryptConfigData(QString::fromUtf8(outcome.body).trimmed(), *source.encryptionKey);
    // A wrong key and a deciphered payload that is no object give the same message, with the
    // address in its redacted form.
    if (!plain || !plain->is_object()) {
      co_return std::unexpected(QStringLiteral("Config decryption failed for %1").arg(shown(source.url)));
    }
    json = *plain;
  } else {
    json = parseJsonBounded(outcome.body.toStdString());
    // Discarded means the body is no acceptable JSON, for instance an HTML page sent with status
    // 200.
    if (json.is_discarded()) {
      co_return std::unexpected(QStringLiteral("Unexpected response type: text"));
    }
    if (!json.is_object()) {
      co_return std::unexpected(
          QStringLiteral("Unexpected JSON payload type: %1").arg(QString::fromUtf8(json.type_name())));
    }
  }
  // Being an object is not enough: a field of the wrong type, such as a textual "notice", fails
  // here and moves on to the next source.
  auto config = AppConfig::fromJson(json);
  if (!config)
    co_return std::unexpected(QStringLiteral("Config load failed: %1").arg(QString::fromStdString(config.error())));
  co_return std::move(*config);
}

}  // namespace norvane::panel
