// The transport the panel's clients share (the API client, the host race, the
// TXT discovery, the configuration download): one HTTP exchange on a Qt
// network client with its own connect, headers and receive limits, each
// failure sorted by kind, and the SOCKS5 endpoints such a client tunnels
// through. The panel's clients run on Qt's network access manager, as the
// app's own requests do: it follows the app's proxy choice through the
// application proxy factory, speaks SOCKS5 with username and password, and
// verifies certificates against the system's roots.
#pragma once

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace norvane::panel {

enum class HttpFailure {
  none,
  connectTimeout,  // no connection (and request sent) within the connect limit
  sendTimeout,
  receiveTimeout,  // the answer stalled, or its headers came too late
  deadline,        // the exchange's whole limit ran out
  badResponse,     // an answer with a status outside 200 to 299
  connectionError,
  badCertificate,
  cancelled,
  unknown,
};

struct HttpExchange {
  QByteArray method = "GET";
  QUrl url;
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;
  // Unset: no limit of that kind.
  std::optional<std::chrono::milliseconds> connectTimeout;
  std::optional<std::chrono::milliseconds> receiveTimeout;  // from one arrival to the next
  std::optional<std::chrono::milliseconds> headersTimeout;  // from the start to the answer's headers
  std::optional<std::chrono::milliseconds> totalTimeout;    // the whole exchange
  qint64 maxBodyBytes = 16 * 1024 * 1024;
};

struct HttpOutcome {
  HttpFailure failure = HttpFailure::none;
  QString message;            // the failure's own text
  std::optional<int> status;  // present when an answer arrived
  QByteArray contentType;
  QByteArray body;
  qint64 elapsedMs = 0;  // until the answer's headers, or until the failure

  bool ok() const { return failure == HttpFailure::none; }
  bool isTimeout() const {
    return failure == HttpFailure::connectTimeout || failure == HttpFailure::sendTimeout ||
           failure == HttpFailure::receiveTimeout || failure == HttpFailure::deadline;
  }
};

// Runs one exchange on `client`. Never throws for a network failure; a wait
// cancelled by its task scope throws TaskCancelled (the request is aborted).
QCoro::Task<HttpOutcome> exchange(QNetworkAccessManager* client, HttpExchange request);

// A SOCKS5 endpoint given as a URL ("socks5://user:pass@127.0.0.1:1080"; the
// scheme may be left out, and any scheme is used as SOCKS5).
struct PanelProxyEndpoint {
  QString host;
  int port = 0;
  std::optional<QString> username;
  std::optional<QString> password;

  // The trimmed text; none for none or a blank text.
  static std::optional<QString> normalizeUrl(const std::optional<QString>& url);
  static std::optional<PanelProxyEndpoint> parse(const std::optional<QString>& url);
  // Both none, or equal ignoring letter case.
  static bool isSameUrl(const std::optional<QString>& a, const std::optional<QString>& b);
  bool operator==(const PanelProxyEndpoint&) const = default;
};

// Clients outside the app's proxy choice, optionally through a SOCKS5
// endpoint.
class PanelProxyHttpClientFactory {
 public:
  // A raw client through the endpoint of `proxyUrl`; direct when the URL
  // does not parse.
  static std::unique_ptr<QNetworkAccessManager> createClient(const std::optional<QString>& proxyUrl);
  // False, leaving the client direct, when the URL does not parse.
  static bool applyProxy(QNetworkAccessManager& client, const std::optional<QString>& proxyUrl);
  // Every later connection of the client goes through the endpoint, which
  // must be a numeric address: with a host name every request fails (the
  // proxy's own name is never looked up).
  static void applyEndpoint(QNetworkAccessManager& client, const PanelProxyEndpoint& endpoint);
};

// The app's user agent: the source's text trimmed, "Harlix" when it is
// empty or there is no source yet.
QString resolveAppUserAgent(const std::function<QString()>& source);

// A message made of an error code and one argument: the code alone when the
// argument trims to empty, else the code, ":" and the trimmed argument
// percent-encoded as a URI component.
QString panelErrorCodeWithArg(const QString& code, const QString& argument);

}  // namespace norvane::panel
