/*
 * Chooses the proxy for the application's Qt network requests. Qt asks queryProxy, which gets a
 * text directive from handleFindProxy and parses it into a QNetworkProxy. The inputs are read anew
 * on each query, and a run takes precedence over the fallback.
 */
#include "app/http/http_overrides.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>

#include "app/applog/diagnostic_log.h"

namespace norvane {

void VantrelHttpOverrides::install(ProxyChoiceInputs inputs) {
  // Qt takes ownership of the factory and deletes the one set before.
  QNetworkProxyFactory::setApplicationProxyFactory(new VantrelHttpOverrides(std::move(inputs)));
}

QString VantrelHttpOverrides::handleFindProxy(const QUrl& url) const {
  // Requests to this address go direct even during a run.
  if (url.host() == QStringLiteral("127.0.0.1")) return QStringLiteral("DIRECT");
  // User info, query and fragment can hold credentials, so they stay out of the log.
  const QString shown = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
  if (inputs_.isStart && inputs_.isStart()) {
    CommonPrint::instance().log(QStringLiteral("find %1 proxy:true").arg(shown));
    return QStringLiteral("PROXY localhost:%1").arg(inputs_.mixedPort ? inputs_.mixedPort() : 0);
  }
  if (inputs_.fallbackActive && inputs_.fallbackActive()) {
    CommonPrint::instance().log(QStringLiteral("find %1 proxy:using fallback").arg(shown));
    return QStringLiteral("PROXY 127.0.0.1:%1").arg(kFallbackPort);
  }
  CommonPrint::instance().log(QStringLiteral("find %1 proxy:false").arg(shown));
  return QStringLiteral("DIRECT");
}

QList<QNetworkProxy> VantrelHttpOverrides::queryProxy(const QNetworkProxyQuery& query) {
  const QString directive = handleFindProxy(query.url());
  if (!directive.startsWith(QStringLiteral("PROXY "))) return {QNetworkProxy(QNetworkProxy::NoProxy)};
  const QString target = directive.mid(6);
  // "localhost:8080" splits into the host "localhost" and port 8080; toUShort gives 0 for a number
  // it cannot hold.
  const qsizetype colon = target.lastIndexOf(QLatin1Char(':'));
  return {QNetworkProxy(QNetworkProxy::HttpProxy, target.left(colon), target.mid(colon + 1).toUShort())};
}

QNetworkAccessManager* createRawHttpClient(QObject* parent) {
  auto* client = new QNetworkAccessManager(parent);
  // An explicit no-proxy choice bypasses the application's factory.
  client->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  return client;
}

}  // namespace norvane
