// The proxy choice of every HTTP request the app makes (except raw clients):
// direct for 127.0.0.1, through the engine's mixed port while a run is under
// way, through the panel's fallback engine while it is active, else direct.
#pragma once

#include <QNetworkProxyFactory>
#include <QString>
#include <QUrl>
#include <functional>

class QNetworkAccessManager;

namespace norvane {

struct ProxyChoiceInputs {
  std::function<bool()> isStart;         // a run is under way
  std::function<int()> mixedPort;        // the engine overrides' mixed port
  std::function<bool()> fallbackActive;  // the panel's fallback engine runs
};

class VantrelHttpOverrides : public QNetworkProxyFactory {
 public:
  static constexpr int kFallbackPort = 17890;

  explicit VantrelHttpOverrides(ProxyChoiceInputs inputs) : inputs_(std::move(inputs)) {}

  // Installs a factory over `inputs` as the application's proxy choice.
  static void install(ProxyChoiceInputs inputs);

  // "DIRECT" or "PROXY host:port".
  QString handleFindProxy(const QUrl& url) const;
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;

 private:
  ProxyChoiceInputs inputs_;
};

// A client outside the app's proxy choice; its user sets its own.
QNetworkAccessManager* createRawHttpClient(QObject* parent = nullptr);

}  // namespace norvane
