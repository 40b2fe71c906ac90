#include "app/panel/panel_http.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include "app/core/completer.h"

namespace norvane::panel {
namespace {

// Marks a client whose SOCKS5 endpoint could not be used: its requests fail.
constexpr const char* kBrokenProxy = "norvanePanelBrokenProxy";

// One running exchange: the reply, its limits and the first reason it was
// stopped for.
struct Watch {
  HttpFailure stoppedFor = HttpFailure::none;
  QString stopMessage;
  bool sent = false;
  bool headers = false;
  qint64 headersAt = -1;
  QElapsedTimer clock;
  QTimer connectTimer;
  QTimer receiveTimer;
  QTimer headersTimer;
  QTimer totalTimer;
  Completer<bool> finished;

  void stop(QNetworkReply* reply, HttpFailure why, const QString& message) {
    if (stoppedFor != HttpFailure::none || reply->isFinished()) return;
    stoppedFor = why;
    stopMessage = message;
    reply->abort();
  }
};

void arm(QTimer& timer, const std::optional<std::chrono::milliseconds>& limit) {
  if (!limit) return;
  timer.setSingleShot(true);
  timer.setTimerType(Qt::PreciseTimer);
  timer.start(*limit);
}

HttpFailure kindOf(QNetworkReply::NetworkError error) {
  switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::UnknownProxyError:
      return HttpFailure::connectionError;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
      return HttpFailure::connectTimeout;
    case QNetworkReply::SslHandshakeFailedError:
      return HttpFailure::badCertificate;
    case QNetworkReply::OperationCanceledError:
      return HttpFailure::cancelled;
    default:
      return HttpFailure::unknown;
  }
}

}  // namespace

QCoro::Task<HttpOutcome> exchange(QNetworkAccessManager* client, HttpExchange request) {
  HttpOutcome outcome;
  if (client->property(kBrokenProxy).toBool()) {
    outcome.failure = HttpFailure::unknown;
    outcome.message = QStringLiteral("the SOCKS5 proxy is not given as an address");
    co_return outcome;
  }
  QNetworkRequest prepared(request.url);
  for (const auto& [name, value] : request.headers) prepared.setRawHeader(name, value);
  auto watch = std::make_shared<Watch>();
  watch->clock.start();
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
      client->sendCustomRequest(prepared, request.method, request.body), [](QNetworkReply* r) {
        // A reply dropped while running (a cancelled wait) is aborted first.
        if (r->isRunning()) {
          QObject::disconnect(r, nullptr, nullptr, nullptr);
          r->abort();
        }
        r->deleteLater();
      });
  QNetworkReply* raw = reply.get();
  Watch* w = watch.get();
  QObject::connect(&w->connectTimer, &QTimer::timeout, raw, [w, raw] {
    if (!w->sent) w->stop(raw, HttpFailure::connectTimeout, QStringLiteral("the connection timed out"));
  });
  QObject::connect(&w->receiveTimer, &QTimer::timeout, raw,
                   [w, raw] { w->stop(raw, HttpFailure::receiveTimeout, QStringLiteral("receiving timed out")); });
  QObject::connect(&w->headersTimer, &QTimer::timeout, raw, [w, raw] {
    if (!w->headers) w->stop(raw, HttpFailure::receiveTimeout, QStringLiteral("the answer came too late"));
  });
  QObject::connect(&w->totalTimer, &QTimer::timeout, raw,
                   [w, raw] { w->stop(raw, HttpFailure::deadline, QStringLiteral("the request took too long")); });
  const auto receiveLimit = request.receiveTimeout;
  QObject::connect(raw, &QNetworkReply::requestSent, raw, [w, receiveLimit] {
    w->sent = true;
    w->connectTimer.stop();
    arm(w->receiveTimer, receiveLimit);
  });
  QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [w, receiveLimit] {
    if (!w->headers) {
      w->headers = true;
      w->headersAt = w->clock.elapsed();
    }
    w->sent = true;
    w->connectTimer.stop();
    w->headersTimer.stop();
    if (w->receiveTimer.isActive()) arm(w->receiveTimer, receiveLimit);
  });
  const qint64 maxBytes = request.maxBodyBytes;
  QObject::connect(
      raw, &QNetworkReply::downloadProgress, raw, [w, raw, receiveLimit, maxBytes](qint64 got, qint64 all) {
        if (w->receiveTimer.isActive()) arm(w->receiveTimer, receiveLimit);
        if (got > maxBytes || all > maxBytes) {
          w->stop(raw, HttpFailure::unknown, QStringLiteral("the answer is larger than %1 bytes").arg(maxBytes));
        }
      });
  QObject::connect(raw, &QNetworkReply::finished, raw, [w] {
    w->connectTimer.stop();
    w->receiveTimer.stop();
    w->headersTimer.stop();
    w->totalTimer.stop();
    w->finished.complete(true);
  });
  arm(w->connectTimer, request.connectTimeout);
  arm(w->headersTimer, request.headersTimeout);
  arm(w->totalTimer, request.totalTimeout);

  auto finished = watch->finished;
  co_await finished.wait();

  outcome.elapsedMs = w->headersAt >= 0 ? w->headersAt : w->clock.elapsed();
  const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (w->stoppedFor != HttpFailure::none) {
    outcome.failure = w->stoppedFor;
    outcome.message = w->stopMessage;
    if (w->stoppedFor == HttpFailure::unknown && status.isValid()) outcome.status = status.toInt();
    co_return outcome;
  }
  if (status.isValid()) {
    const QByteArray body = raw->readAll();
    // A body that ends before its announced length (the connection dropped
    // half-way) is a failed transfer, never a shorter answer: neither its
    // status nor any of its bytes are used. A compressed body's length is
    // that of its compressed form, which the decoder checks itself.
    const QVariant announced = raw->header(QNetworkRequest::ContentLengthHeader);
    if (announced.isValid() && raw->rawHeader("Content-Encoding").isEmpty() && announced.toLongLong() > body.size()) {
      outcome.failure = HttpFailure::connectionError;
      outcome.message = QStringLiteral("the connection closed after %1 of the %2 bytes announced")
                            .arg(body.size())
                            .arg(announced.toLongLong());
      co_return outcome;
    }
    outcome.status = status.toInt();
    outcome.contentType = raw->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    outcome.body = body;
    if (*outcome.status < 200 || *outcome.status > 299) {
      outcome.failure = HttpFailure::badResponse;
      outcome.message = QStringLiteral("the server answered with status %1").arg(*outcome.status);
    } else if (outcome.body.size() > maxBytes) {
      outcome.failure = HttpFailure::unknown;
      outcome.message = QStringLiteral("the answer is larger than %1 bytes").arg(maxBytes);
      outcome.body.clear();
    }
    co_return outcome;
  }
  outcome.failure = raw->error() == QNetworkReply::NoError ? HttpFailure::unknown : kindOf(raw->error());
  outcome.message = raw->errorString();
  co_return outcome;
}

std::optional<QString> PanelProxyEndpoint::normalizeUrl(const std::optional<QString>& url) {
  if (!url) return std::nullopt;
  const QString trimmed = url->trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  return trimmed;
}

std::optional<PanelProxyEndpoint> PanelProxyEndpoint::parse(const std::optional<QString>& url) {
  auto text = normalizeUrl(url);
  if (!text) return std::nullopt;
  if (!text->contains(QStringLiteral("://"))) text = QStringLiteral("socks5://") + *text;
  const QUrl parsed(*text, QUrl::StrictMode);
  if (!parsed.isValid() || parsed.host().isEmpty()) return std::nullopt;
  const QString scheme = parsed.scheme().toLower();
  const int defaultPort = scheme == QStringLiteral("http") ? 80 : scheme == QStringLiteral("https") ? 443 : 0;
  const int port = parsed.port(defaultPort);
  if (port <= 0) return std::nullopt;
  PanelProxyEndpoint endpoint;
  endpoint.host = parsed.host();
  endpoint.port = port;
  const QString userInfo = parsed.userInfo(QUrl::FullyEncoded);
  if (!userInfo.isEmpty()) {
    QString decoded = QUrl::fromPercentEncoding(userInfo.toUtf8());
    // A decoding that produced replacement characters keeps the raw text.
    if (decoded.contains(QChar::ReplacementCharacter)) decoded = userInfo;
    const qsizetype colon = decoded.indexOf(QLatin1Char(':'));
    if (colon < 0) {
      endpoint.username = decoded;
    } else {
      endpoint.username = decoded.left(colon);
      endpoint.password = decoded.mid(colon + 1);
    }
  }
  return endpoint;
}

bool PanelProxyEndpoint::isSameUrl(const std::optional<QString>& a, const std::optional<QString>& b) {
  const auto left = normalizeUrl(a);
  const auto right = normalizeUrl(b);
  if (!left || !right) return !left && !right;
  return left->compare(*right, Qt::CaseInsensitive) == 0;
}

std::unique_ptr<QNetworkAccessManager> PanelProxyHttpClientFactory::createClient(
    const std::optional<QString>& proxyUrl) {
  auto client = std::make_unique<QNetworkAccessManager>();
  client->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  applyProxy(*client, proxyUrl);
  return client;
}

bool PanelProxyHttpClientFactory::applyProxy(QNetworkAccessManager& client, const std::optional<QString>& proxyUrl) {
  const auto endpoint = PanelProxyEndpoint::parse(proxyUrl);
  if (!endpoint) {
    client.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    return false;
  }
  applyEndpoint(client, *endpoint);
  return true;
}

void PanelProxyHttpClientFactory::applyEndpoint(QNetworkAccessManager& client, const PanelProxyEndpoint& endpoint) {
  QHostAddress address;
  QString host = endpoint.host;
  if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) host = host.mid(1, host.size() - 2);
  if (!address.setAddress(host)) {
    client.setProperty(kBrokenProxy, true);
    return;
  }
  client.setProperty(kBrokenProxy, false);
  // Credentials are offered only as a pair; SOCKS5 passes the target's name
  // unresolved, and TLS runs over the tunnel with that name.
  QNetworkProxy proxy(QNetworkProxy::Socks5Proxy, address.toString(), static_cast<quint16>(endpoint.port));
  if (endpoint.username && endpoint.password) {
    proxy.setUser(*endpoint.username);
    proxy.setPassword(*endpoint.password);
  }
  client.setProxy(proxy);
}

QString resolveAppUserAgent(const std::function<QString()>& source) {
  const QString agent = source ? source().trimmed() : QString();
  return agent.isEmpty() ? QStringLiteral("Harlix") : agent;
}

QString panelErrorCodeWithArg(const QString& code, const QString& argument) {
  const QString trimmed = argument.trimmed();
  if (trimmed.isEmpty()) return code;
  return code + QLatin1Char(':') + QString::fromLatin1(QUrl::toPercentEncoding(trimmed));
}

}  // namespace norvane::panel
