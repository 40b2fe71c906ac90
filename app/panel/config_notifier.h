// The one place that decides where the panel is: the remote configuration
// (fresh or cached) and the route to the panel's API. The API hosts (the
// configured ones and those DNS TXT records name) are raced directly; when
// none answers, through the temporary fallback engine; when none answers
// either, the app works offline on its cached configuration. While the
// app's own proxy runs after the direct route failed, the hosts are raced
// through it instead.
#pragma once

#include <qcoro/qcorotask.h>

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "app/common/task_scope.h"
#include "app/panel/app_config.h"
#include "app/panel/single_flight.h"

namespace norvane::panel {

class ConfigService;
class DnsTxtService;
class DomainRacingService;
class StorageService;
struct DomainRacingResult;

struct ConfigState {
  std::shared_ptr<const AppConfig> config;        // fetched in this run
  std::shared_ptr<const AppConfig> cachedConfig;  // the last known one; in use offline
  bool isLoading = false;
  std::optional<QString> error;
  std::optional<QString> activeApiUrl;
  std::optional<QString> activeProxyUrl;  // the SOCKS5 route of API calls; none: direct
  bool apiNeedsProxy = false;
  bool offlineMode = false;
  std::optional<QDateTime> cachedConfigSavedAt;
  bool cachedConfigStale = false;

  // None offline; else the active URL, else the configuration's first host.
  std::optional<QString> apiBaseUrl() const;
  bool hasFallbackProxies() const;
  // The configurations compare by identity.
  bool operator==(const ConfigState&) const = default;
};

// The temporary fallback engine built from the configuration's fallback
// proxy links, listening for SOCKS5 on a fixed local port.
class FallbackProxyService {
 public:
  virtual ~FallbackProxyService() = default;
  virtual bool active() const = 0;
  virtual bool hasLinks() const = 0;
  virtual QCoro::Task<bool> init(QStringList links) = 0;
  virtual QCoro::Task<bool> reinit() = 0;
  // Stops the fallback engine and puts the user's engine set-up back.
  virtual QCoro::Task<> stopAndRestore() = 0;
  // Forgets the fallback state without touching the engine.
  virtual void markStopped() = 0;
};

class ConfigNotifier {
 public:
  static constexpr const char* kHealthPath = "/guest/comm/config";
  static constexpr int kFallbackPort = 17890;
  static constexpr std::chrono::seconds kEffectiveHostsLifetime{30};
  static constexpr int kDefaultMaxAttempts = 5;

  struct Services {
    ConfigService& configs;
    DnsTxtService& dnsTxt;
    DomainRacingService& racing;
    StorageService& storage;
    FallbackProxyService& fallback;
  };
  using Now = std::function<QDateTime()>;

  // `fallbackPort` is the fallback engine's local SOCKS5 port.
  explicit ConfigNotifier(Services services, int fallbackPort = kFallbackPort, Now now = &QDateTime::currentDateTime);
  ~ConfigNotifier();

  const ConfigState& state() const { return state_; }
  // Called after every change of the state.
  void setOnChanged(std::function<void(const ConfigState&)> onChanged) { onChanged_ = std::move(onChanged); }
  QString fallbackProxyUrl() const;

  QCoro::Task<> loadConfig(bool allowTemporaryFallback, int maxAttempts = kDefaultMaxAttempts);
  QCoro::Task<> reload();
  QCoro::Task<> restoreCachedConfig();
  QCoro::Task<QStringList> getEffectiveApiHosts();
  QCoro::Task<> refreshApiRouteForProxy(QString proxyUrl);
  QCoro::Task<> reactivateFallbackProxyIfNeeded();
  // The app's own proxy's run-time value (set while it runs) changed.
  void onRuntimeStateChanged(std::optional<qint64> next, std::optional<qint64> previous);
  void clearRuntimeCaches();
  // Stops the fallback engine and works offline on the cached
  // configuration, when there is one (state().offlineMode tells).
  QCoro::Task<> enterOfflineModeFromRuntime(QString message);

 private:
  struct Route {
    bool ok = false;
    std::optional<QString> apiUrl;
    std::optional<QString> proxyUrl;
    bool usedProxy = false;
    std::optional<QString> error;
    QStringList hosts;
  };

  using Run = std::function<QCoro::Task<>()>;
  static Route proxiedRoute(const DomainRacingResult& winner, const QString& proxyUrl, const QStringList& hosts);
  QCoro::Task<> loadInternal(bool allowTemporaryFallback, int maxAttempts);
  QCoro::Task<> restoreInternal();
  QCoro::Task<> refreshInternal(QString proxyUrl);
  QCoro::Task<> reactivateInternal();
  QCoro::Task<Route> resolveApiRoute(std::shared_ptr<const AppConfig> config, bool allowTemporaryFallback);
  QCoro::Task<std::optional<DomainRacingResult>> raceViaFallback(std::shared_ptr<const AppConfig> config,
                                                                 QStringList hosts, bool allowTemporaryFallback);
  QCoro::Task<QStringList> resolveEffectiveHosts(std::shared_ptr<const AppConfig> config);
  QCoro::Task<std::optional<QString>> selectStableActiveApiUrl(Route route);
  // A proxied route's host (kept when the active one still works) and proxy.
  QCoro::Task<> adoptProxiedRoute(Route route);
  QCoro::Task<> stopFallbackProxy();
  bool enterOfflineMode(const QString& message, std::shared_ptr<const AppConfig> offered = nullptr);
  void setState(ConfigState next);
  std::shared_ptr<const AppConfig> currentConfig() const;

  Services services_;
  int fallbackPort_;
  Now now_;
  ConfigState state_;
  std::function<void(const ConfigState&)> onChanged_;
  // The effective-host memo and the resolution in progress.
  QString memoKey_;
  QStringList memoHosts_;
  QDateTime memoExpiresAt_;
  std::optional<std::pair<QString, Completer<QStringList>>> hostsInflight_;
  TaskScope scope_;
  SingleFlight<std::pair<bool, int>> loads_{scope_};
  SingleFlight<int> restores_{scope_};
  SingleFlight<QString> refreshes_{scope_};
  SingleFlight<int> reactivations_{scope_};
};

}  // namespace norvane::panel
