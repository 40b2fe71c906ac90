/*
 * Runs the app's own HTTP work as coroutines. Downloads use one network manager and accept
 * whatever HTTP status arrives; the IP and update checks share another and accept only 200. A
 * downloaded body passes the size and time limit, then the decryptor if one is set, before the
 * caller gets it. The IP check races its services, while the update check reduces a JSON
 * description to a record. A Request must outlive its downloads and update checks, which read its
 * members after waiting.
 */
#include "app/http/request.h"

#include <qcoro/qcoronetworkreply.h>

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrlQuery>
#include <memory>

#include "app/applog/diagnostic_log.h"
#include "app/common/app_error.h"
#include "app/common/utils.h"
#include "app/core/completer.h"
#include "app/http/update_info.h"

namespace norvane {
namespace {

void console(const QString& line) { qDebug().noquote() << line; }

// The attribute is absent when no HTTP answer arrived, and toInt() then gives 0, which no real
// status equals.
int statusOf(QNetworkReply* reply) { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

Json normalizeJsonValue(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[key] = normalizeJsonValue(item);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(normalizeJsonValue(item));
    return out;
  }
  return value;
}

std::optional<std::string> textMember(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Query items are rebuilt one by one, so order and repeated keys survive: "a=1&a=2" shows as
// "a=***&a=***". The path is shown unchanged.
QString redactedUrl(const QUrl& url) {
  QUrl shown = url.adjusted(QUrl::RemovePassword | QUrl::RemoveFragment);
  if (!shown.userName().isEmpty()) shown.setUserName(QStringLiteral("***"));
  if (shown.hasQuery()) {
    QUrlQuery query(shown);
    QUrlQuery hidden;
    for (const auto& [key, value] : query.queryItems()) hidden.addQueryItem(key, QStringLiteral("***"));
    shown.setQuery(hidden);
  }
  return shown.toString();
}

// The instance is never deleted, so its network managers are not torn down during static
// destruction, when the application object may be gone.
Request& Request::instance() {
  static Request* request = new Request();
  return *request;
}

// The app version is read once, here: it must be set on QCoreApplication before the first
// instance() call, or given through setAppVersion().
Request::Request()
    : subscription_(new QNetworkAccessManager()),
      browser_(new QNetworkAccessManager()),
      userAgent_([] { return QStringLiteral("Norvane-Client"); }),
      ipServices_(defaultIpServices()),
      appVersion_(QCoreApplication::applicationVersion()) {}

Request::~Request() {
  delete subscription_;
  delete browser_;
}

std::vector<IpService> Request::defaultIpServices() {
  return {{QUrl(QStringLiteral("https://ipwho.is/")), "ip", "country_code"},
          {QUrl(QStringLiteral("https://api.myip.com/")), "ip", "cc"},
          {QUrl(QStringLiteral("https://ipapi.co/json")), "ip", "country_code"},
          {QUrl(QStringLiteral("https://api.iplocation.net/json")), "ip", "cc"},
          {QUrl(QStringLiteral("https://api.ip.sb/geoip")), "ip", "country_code"},
          {QUrl(QStringLiteral("https://ipinfo.io/json")), "ip", "country"}};
}

QCoro::Task<Outcome<HttpResponse>> Request::getFileResponseForUrl(QUrl url) {
  // Subscription addresses carry tokens: only the redacted form is logged.
  console(QStringLiteral("[Request] Downloading file from: %1").arg(redactedUrl(url)));
  QNetworkRequest request(url);
  const QString userAgent = userAgent_();
  request.setRawHeader("user-agent", userAgent.toUtf8());
  std::unique_ptr<QNetworkReply> reply(subscription_->get(request));
  limitDownload(reply.get(), downloadLimit_);
  auto finishing = qCoro(reply.get()).waitForFinished();
  co_await finishing;
  const int status = statusOf(reply.get());
  // An aborted download may already carry a status such as 200, so the limit is checked apart from
  // it. The reply's error() decides nothing here, because Qt also sets it for a 404, which must
  // reach the caller as a response.
  const QString overLimit = downloadLimitReason(reply.get());
  if (status == 0 || !overLimit.isEmpty()) {
    const QString error = overLimit.isEmpty() ? reply->errorString() : overLimit;
    console(QStringLiteral("[Request] Download failed: %1").arg(error));
    co_return std::unexpected(error);
  }
  HttpResponse response;
  response.status = status;
  response.headers = reply->rawHeaderPairs();
  const QByteArray body = reply->readAll();
  if (!body.isEmpty()) response.body = body;
  std::optional<QByteArray> scheme;
  // The marker among the header values wins over X-Subscribe-Encrypted, and with neither the
  // scheme is nullopt. The decryptor is called in all three cases, so it must itself pass an
  // unmarked body through.
  if (HeadersSafeValue::containsValue(response.headers)) {
    scheme = QByteArray("zph2");
  } else {
    scheme = HeadersSafeValue::firstValue(response.headers, "X-Subscribe-Encrypted");
  }
  if (decryptor_ && response.body) {
    auto plain =
        decryptor_(HeadersSafeValue::firstValue(response.headers, "content-type"), *response.body, scheme, url);
    if (!plain) {
      console(QStringLiteral("[Request] Download failed: %1").arg(plain.error().describe()));
      co_return std::unexpected(plain.error());
    }
    response.body = *plain;
  }
  console(QStringLiteral("[Request] Response status: %1").arg(status));
  console(QStringLiteral("[Request] Response data size: %1 bytes").arg(response.body ? response.body->size() : 0));
  co_return response;
}

QCoro::Task<Outcome<std::optional<IpInfo>>> Request::checkIp(std::shared_ptr<CancelToken> token,
                                                             std::chrono::milliseconds limit) {
  // Every service is asked at once; the first proper answer wins and the
  // others are aborted.
  struct Race {
    Completer<Outcome<std::optional<IpInfo>>> winner;
    int failures = 0;
    std::vector<QPointer<QNetworkReply>> replies;
  };
  auto race = std::make_shared<Race>();
  const int total = static_cast<int>(ipServices_.size());
  for (const IpService& service : ipServices_) {
    QNetworkRequest request(service.url);
    request.setRawHeader("User-Agent", kBrowserUserAgent);
    // A service that stays silent for this long finishes with an error and is counted as a
    // failure, so it cannot keep the race open.
    request.setTransferTimeout(static_cast<int>(limit.count()));
    QNetworkReply* reply = browser_->get(request);
    race->replies.emplace_back(reply);
    // The reply is also the context object, so the connection ends with it. deleteLater() is
    // needed because the handler runs inside the reply's own signal.
    QObject::connect(reply, &QNetworkReply::finished, reply, [race, reply, service, total] {
      reply->deleteLater();
      std::optional<IpInfo> info;
      if (reply->error() == QNetworkReply::NoError && statusOf(reply) == 200) {
        const Json body = parseJsonBounded(reply->readAll().toStdString());
        if (body.is_object()) {
          auto ip = textMember(body, service.ipKey.c_str());
          auto country = textMember(body, service.countryKey.c_str());
          if (ip && country) info = IpInfo{*ip, *country};
        }
      }
      if (info) {
        race->winner.complete(Outcome<std::optional<IpInfo>>(info));
        return;
      }
      // With six services, five failures leave the race open for the sixth; only the sixth failure
      // settles it as "none".
      if (++race->failures == total) race->winner.complete(Outcome<std::optional<IpInfo>>(std::nullopt));
    });
  }
  // Without services no handler ever runs, so the wait below would not end.
  if (total == 0) race->winner.complete(Outcome<std::optional<IpInfo>>(std::nullopt));
  if (token) {
    // The token may outlive this check; a weak pointer keeps its callback from holding the race
    // and its completer alive.
    std::weak_ptr<Race> weakRace = race;
    token->setOnCancel([weakRace] {
      if (auto r = weakRace.lock()) r->winner.complete(fail("cancelled"));
    });
    // A token cancelled before the callback was set will not call it, so the flag is checked as
    // well, after setting it.
    if (token->isCancelled()) race->winner.complete(fail("cancelled"));
  }
  auto winner = race->winner;
  auto result = co_await winner.wait();
  if (token) token->setOnCancel({});
  for (const auto& reply : race->replies) {
    // abort() emits finished at once, so the handler above still runs for each loser and schedules
    // its deletion. The result is already taken, so these late failures do not change it.
    if (reply && reply->isRunning()) reply->abort();
  }
  co_return result.value_or(fail("cancelled"));
}

QCoro::Task<std::optional<Json>> Request::checkForUpdate(QString url) {
  if (url.isEmpty()) co_return std::nullopt;
  co_return co_await checkForUpdateFromCloud(QUrl(url));
}

// Each failure ends as none, just like "no newer version"; only the log lines tell the two apart.
QCoro::Task<std::optional<Json>> Request::checkForUpdateFromCloud(QUrl url) {
  QNetworkRequest request(url);
  request.setRawHeader("User-Agent", kBrowserUserAgent);
  std::unique_ptr<QNetworkReply> reply(browser_->get(request));
  auto finishing = qCoro(reply.get()).waitForFinished();
  co_await finishing;
  const int status = statusOf(reply.get());
  auto fail = [](const QString& error) {
    CommonPrint::instance().log(QStringLiteral("Cloud update check failed: %1").arg(error), LogLevel::warning);
    console(QStringLiteral("[Update] Error: %1").arg(error));
  };
  if (status == 0) {
    fail(reply->errorString());
    co_return std::nullopt;
  }
  if (status != 200) {
    console(QStringLiteral("[Update] Response status: %1").arg(status));
    co_return std::nullopt;
  }
  const Json raw = parseJsonBounded(reply->readAll().toStdString());
  if (raw.is_discarded()) {
    fail(QStringLiteral("FormatException: the update description is no JSON"));
    co_return std::nullopt;
  }
  const Json body = normalizeJsonValue(raw);
  if (!body.is_object()) {
    console(QStringLiteral("[Update] Unexpected response type: %1").arg(QString::fromUtf8(body.type_name())));
    co_return std::nullopt;
  }
  console(QStringLiteral("[Update] Platform: macos"));
  Json version;
  Json notes;
  // The top-level address is the default, and a platform entry replaces it only with a non-null
  // one. Version and notes have no such fallback: an entry without "version" gives null and ends
  // the check.
  Json download = body.value("download_url", Json(nullptr));
  const auto platforms = body.find("platforms");
  const Json* macos = nullptr;
  if (platforms != body.end() && platforms->is_object() && platforms->contains("macos")) macos = &(*platforms)["macos"];
  if (macos) {
    // An entry that is present but no object, null included, ends the check instead of falling
    // back to the global version.
    if (!macos->is_object()) {
      console(QStringLiteral("[Update] Invalid platform-specific payload type: %1")
                  .arg(QString::fromUtf8(macos->type_name())));
      co_return std::nullopt;
    }
    version = macos->value("version", Json(nullptr));
    notes = macos->value("body", Json(nullptr));
    if (macos->contains("download_url") && !(*macos)["download_url"].is_null()) download = (*macos)["download_url"];
    console(QStringLiteral("[Update] Using platform-specific version: %1").arg(QString::fromStdString(version.dump())));
  } else {
    version = body.value("version", Json(nullptr));
    notes = body.value("body", Json(nullptr));
    console(QStringLiteral("[Update] Using global version: %1").arg(QString::fromStdString(version.dump())));
  }
  // The flag is read from the top level even when a platform entry supplied the version.
  const int force = body.contains("force_update") ? normalizeForceUpdateValue(body["force_update"]) : 0;
  if (version.is_null()) {
    console(QStringLiteral("[Update] Remote version is null"));
    co_return std::nullopt;
  }
  if (!version.is_string() || (!notes.is_null() && !notes.is_string())) {
    fail(QStringLiteral("type error: version and body must be texts"));
    co_return std::nullopt;
  }
  const QString remote = QString::fromStdString(version.get<std::string>());
  QString bare = remote;
  // Only this copy is stripped for comparing, "v9.0.0" to "9.0.0"; the record keeps the text as
  // received.
  bare.remove(QLatin1Char('v'));
  auto compared = Utils::compareVersions(bare, appVersion_);
  if (!compared) {
    fail(compared.error().describe());
    co_return std::nullopt;
  }
  console(QStringLiteral("[Update] Current version: %1, Remote version: %2").arg(appVersion_, remote));
  console(QStringLiteral("[Update] Has update: %1").arg(*compared > 0 ? "true" : "false"));
  if (*compared <= 0) co_return std::nullopt;
  // An unusable download address becomes "" here, so a newer version is still reported, without a
  // link.
  Json record = {{"tag_name", "v" + remote.toStdString()},
                 {"version", remote.toStdString()},
                 {"body", notes.is_string() ? notes.get<std::string>() : std::string()},
                 {"download_url", normalizeUpdateDownloadUrl(download)},
                 {"force_update", force}};
  co_return record;
}

}  // namespace norvane
