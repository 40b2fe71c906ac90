#include "app/panel/domain_racing_service.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QStringDecoder>
#include <algorithm>

#include "app/models/json_read.h"
#include "app/panel/panel_http.h"

namespace norvane::panel {
namespace {

Json keyList(const QStringList& texts) {
  QStringList cleaned;
  for (const QString& text : texts) {
    const QString value = text.trimmed().toLower();
    if (!value.isEmpty() && !cleaned.contains(value)) cleaned.append(value);
  }
  cleaned.sort();
  Json list = Json::array();
  for (const QString& value : cleaned) list.push_back(value.toStdString());
  return list;
}

// Outside the coroutines: GCC 12 mishandles braced temporaries inside them
// (a QString copied without its reference, found by AddressSanitizer).
QList<QPair<QByteArray, QByteArray>> probeHeaders(const std::function<QString()>& agentSource) {
  QList<QPair<QByteArray, QByteArray>> headers{{"accept", "*/*"}};
  const QString userAgent = agentSource ? agentSource().trimmed() : QString();
  if (!userAgent.isEmpty()) headers.append({"user-agent", userAgent.toUtf8()});
  return headers;
}

bool requiresJsonHealthResponse(const QString& testPath) {
  const QString path = testPath.trimmed().toLower();
  return path.endsWith(QStringLiteral("/guest/comm/config")) || path.endsWith(QStringLiteral("/user/comm/config"));
}

bool isExpectedPanelHealthResponse(const HttpOutcome& outcome) {
  QStringDecoder utf8(QStringDecoder::Utf8);
  const QString text = utf8.decode(outcome.body);
  if (utf8.hasError()) return false;
  const QString mediaType =
      QString::fromLatin1(outcome.contentType).section(QLatin1Char(';'), 0, 0).trimmed().toLower();
  const QString start = text.trimmed().left(1);
  const bool looksLikeJson = mediaType == QStringLiteral("application/json") ||
                             mediaType.endsWith(QStringLiteral("+json")) || start == QStringLiteral("{") ||
                             start == QStringLiteral("[");
  if (!looksLikeJson) return false;
  const Json body = parseJsonBounded(outcome.body.toStdString());
  if (!body.is_object()) return false;
  const auto data = body.find("data");
  return data != body.end() && data->is_object();
}

}  // namespace

// One race's shared state: the winner (or none once every probe failed) and
// the flag that tells late probes the race is over.
struct DomainRacingService::Race {
  int pending = 0;
  bool won = false;
  Completer<std::optional<DomainRacingResult>> winner;
};

DomainRacingService::DomainRacingService(std::function<QString()> userAgent, Now now)
    : userAgent_(std::move(userAgent)), now_(std::move(now)) {}

DomainRacingService::~DomainRacingService() = default;

QString DomainRacingService::buildTestUrl(const QString& candidate, const QString& testPath) {
  QString url = candidate;
  if (!url.startsWith(QStringLiteral("http://")) && !url.startsWith(QStringLiteral("https://"))) {
    url = QStringLiteral("https://") + url;
  }
  if (url.endsWith(QLatin1Char('/'))) url.chop(1);
  if (!testPath.isEmpty()) url += testPath.startsWith(QLatin1Char('/')) ? testPath : QLatin1Char('/') + testPath;
  return url;
}

QString DomainRacingService::raceKey(const QStringList& candidates, const RaceOptions& options) {
  Json key = Json::object();
  key["domains"] = keyList(candidates);
  key["testPath"] = options.testPath.toStdString();
  key["forceHttpsResult"] = false;
  key["preserveInputScheme"] = true;
  key["proxyUrls"] = keyList(options.proxyUrls);
  key["includeDirect"] = options.includeDirect;
  return QString::fromStdString(key.dump());
}

QCoro::Task<std::optional<DomainRacingResult>> DomainRacingService::raceSelectFastestDomain(QStringList candidates,
                                                                                            RaceOptions options) {
  if (candidates.isEmpty()) co_return std::nullopt;
  const QString key = raceKey(candidates, options);
  if (const auto cached = cache_.find(key); cached != cache_.end()) {
    if (now_() <= cached->second.expiresAt) co_return DomainRacingResult(cached->second.result);
    cache_.erase(cached);
  }
  Completer<std::optional<DomainRacingResult>> done;
  if (const auto running = inflight_.find(key); running != inflight_.end()) {
    done = running->second.done;
  } else {
    const quint64 id = ++nextRaceId_;
    Running slot;
    slot.id = id;
    slot.done = done;
    inflight_.emplace(key, slot);
    scope_.spawn([this, key, id, candidates, options, done] { return runRace(key, id, candidates, options, done); });
  }
  const auto result = co_await done.wait();
  co_return result.value_or(std::nullopt);
}

QCoro::Task<> DomainRacingService::runRace(QString key, quint64 id, QStringList candidates, RaceOptions options,
                                           Completer<std::optional<DomainRacingResult>> done) {
  auto race = std::make_shared<Race>();
  for (const QString& candidate : candidates) {
    if (options.includeDirect) {
      ++race->pending;
      scope_.spawn([this, race, candidate, options] { return probe(race, candidate, options.testPath, std::nullopt); });
    }
    for (const QString& proxyUrl : options.proxyUrls) {
      ++race->pending;
      scope_.spawn(
          [this, race, candidate, options, proxyUrl] { return probe(race, candidate, options.testPath, proxyUrl); });
    }
  }
  if (race->pending == 0) race->winner.complete(std::nullopt);
  auto winner = race->winner;
  const auto settled = co_await winner.wait();
  const std::optional<DomainRacingResult> result = settled.value_or(std::nullopt);
  if (result) {
    Entry& entry = cache_[key];
    entry.result = *result;
    entry.expiresAt = now_() + kResultLifetime;
    if (int(cache_.size()) > kMaxCacheEntries) {
      std::vector<std::pair<Clock::time_point, QString>> byExpiry;
      for (const auto& [name, entry] : cache_) byExpiry.emplace_back(entry.expiresAt, name);
      std::sort(byExpiry.begin(), byExpiry.end());
      for (std::size_t i = 0; int(cache_.size()) > kMaxCacheEntries; ++i) cache_.erase(byExpiry[i].second);
    }
  }
  if (const auto it = inflight_.find(key); it != inflight_.end() && it->second.id == id) inflight_.erase(it);
  done.complete(result);
}

QCoro::Task<> DomainRacingService::probe(std::shared_ptr<Race> race, QString candidate, QString testPath,
                                         std::optional<QString> proxyUrl) {
  QElapsedTimer stopwatch;
  stopwatch.start();
  bool success = false;
  qint64 latency = 0;
  if (!race->won) {
    // A client of its own outside the app's proxy choice, closed with the
    // probe so that its connections go too.
    std::unique_ptr<QNetworkAccessManager> client = PanelProxyHttpClientFactory::createClient(std::nullopt);
    const bool usable = !proxyUrl || PanelProxyHttpClientFactory::applyProxy(*client, proxyUrl);
    if (usable) {
      HttpExchange request;
      request.url = QUrl(buildTestUrl(candidate, testPath));
      request.headers = probeHeaders(userAgent_);
      request.connectTimeout = kConnectTimeout;
      request.headersTimeout = kResponseTimeout;
      const HttpOutcome outcome = co_await exchange(client.get(), request);
      latency = outcome.elapsedMs;
      success = outcome.ok() && !race->won &&
                (!requiresJsonHealthResponse(testPath) || isExpectedPanelHealthResponse(outcome));
    }
  }
  if (success && !race->won) {
    race->won = true;
    DomainRacingResult result;
    result.domain = candidate;
    result.viaProxy = proxyUrl.has_value();
    result.proxyUrl = proxyUrl;
    result.latencyMs = latency;
    race->winner.complete(result);
  }
  if (--race->pending == 0) race->winner.complete(std::nullopt);
}

void DomainRacingService::clearCache() {
  cache_.clear();
  inflight_.clear();
}

}  // namespace norvane::panel
