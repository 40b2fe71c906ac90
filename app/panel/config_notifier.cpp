/*
 * Holds the panel configuration and the API address in use, and tells a listener when that state
 * changes. A load restores the cached config, fetches a fresh one, adds hosts found through DNS
 * TXT records and races them, first directly and then through the local fallback proxy. A winner
 * gives an online state; otherwise the cached config carries an offline state. Later runtime
 * changes can restart the proxy or reload the config. State is changed by copying state_ after the
 * last wait, editing the copy and passing it to setState, so updates made during a wait are not
 * lost.
 */
#include "app/panel/config_notifier.h"

#include <QDebug>
#include <QTcpSocket>

#include "app/panel/api_host_utils.h"
#include "app/panel/config_service.h"
#include "app/panel/dns_txt_service.h"
#include "app/panel/domain_racing_service.h"
#include "app/panel/panel_http.h"
#include "app/panel/storage_service.h"

namespace norvane::panel {
namespace {

using namespace std::chrono_literals;

const QString kNoHosts = QStringLiteral("No API hosts available");
const QString kHostsUnavailable = QStringLiteral("API hosts unavailable");
const QString kUnavailableViaRuntime = QStringLiteral("API hosts unavailable via runtime proxy");

void debug(const QString& line) { qDebug().noquote() << line; }

// A race of the API hosts on the health path, directly or through one proxy
// only (built apart: GCC 12 miscompiles braced options inside a co_await).
RaceOptions directRace() {
  RaceOptions options;
  options.testPath = QString::fromLatin1(ConfigNotifier::kHealthPath);
  return options;
}

RaceOptions proxiedRace(const QString& proxyUrl) {
  RaceOptions options = directRace();
  // With direct connections left in, a host could win without the proxy, and the result would say
  // nothing about whether the proxy works.
  options.includeDirect = false;
  options.proxyUrls = {proxyUrl};
  return options;
}

Json textList(const QStringList& items) {
  // An explicit array makes an empty list dump as [] instead of null.
  Json list = Json::array();
  for (const QString& item : items) list.push_back(item.toStdString());
  return list;
}

// A TCP connection to the loopback port opened and closed within `limit`.
QCoro::Task<bool> portAccepts(int port, std::chrono::milliseconds limit) {
  auto socket = std::make_shared<QTcpSocket>();
  // The two handlers and the wait below work on copies of one completer, so whichever signal comes
  // ends the wait.
  Completer<bool> connected;
  QObject::connect(socket.get(), &QTcpSocket::connected, [connected]() mutable { connected.complete(true); });
  QObject::connect(socket.get(), &QTcpSocket::errorOccurred, [connected]() mutable { connected.complete(false); });
  socket->connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
  const auto result = co_await connected.wait(limit);
  // Closes the connection at once and also ends an attempt that is still pending after the time
  // limit, which counts as a port that does not accept.
  socket->abort();
  co_return result.value_or(false);
}

}  // namespace

// Offline there is no address, even though the cached config has hosts. Online the raced address
// comes first, then the primary host of the fresh config, then that of the cached one.
std::optional<QString> ConfigState::apiBaseUrl() const {
  if (offlineMode) return std::nullopt;
  if (activeApiUrl) return activeApiUrl;
  if (config && config->primaryHost()) return config->primaryHost();
  if (cachedConfig) return cachedConfig->primaryHost();
  return std::nullopt;
}

bool ConfigState::hasFallbackProxies() const {
  // A fresh config decides alone: if its proxy list is empty, the cached list is not consulted.
  const auto& source = config ? config : cachedConfig;
  return source && !source->fallbackProxies.isEmpty();
}

ConfigNotifier::ConfigNotifier(Services services, int fallbackPort, Now now)
    : services_(services), fallbackPort_(fallbackPort), now_(std::move(now)) {}

ConfigNotifier::~ConfigNotifier() = default;

QString ConfigNotifier::fallbackProxyUrl() const { return QStringLiteral("socks5://127.0.0.1:%1").arg(fallbackPort_); }

void ConfigNotifier::setState(ConfigState next) {
  // An unchanged state is dropped, so the listener runs for real changes. The new state is stored
  // before the listener is called.
  if (next == state_) return;
  state_ = std::move(next);
  if (onChanged_) onChanged_(state_);
}

// Offline mode clears config, so the cached one answers then. The result is null when neither has
// been loaded, and callers have to check for that.
std::shared_ptr<const AppConfig> ConfigNotifier::currentConfig() const {
  return state_.config ? state_.config : state_.cachedConfig;
}

QCoro::Task<> ConfigNotifier::loadConfig(bool allowTemporaryFallback, int maxAttempts) {
  // The runs are named functions, never lambdas converted inside a co_await:
  // GCC 12 destroys such a converted temporary twice (its captured texts
  // lose a reference, found by AddressSanitizer).
  const Run run = [this, allowTemporaryFallback, maxAttempts] {
    return loadInternal(allowTemporaryFallback, maxAttempts);
  };
  // Both arguments are part of the key, so a load that may not start the proxy is kept apart from
  // one that may.
  co_await loads_.join(std::make_pair(allowTemporaryFallback, maxAttempts), run);
}

QCoro::Task<> ConfigNotifier::reload() { co_await loadConfig(true); }

QCoro::Task<> ConfigNotifier::loadInternal(bool allowTemporaryFallback, int maxAttempts) {
  // Comes before the fetch because enterOfflineMode needs the cached config if the fetch fails.
  co_await restoreCachedConfig();
  ConfigState loading = state_;
  loading.isLoading = true;
  loading.error.reset();
  setState(loading);

  const auto loaded = co_await services_.configs.loadConfig(maxAttempts);
  if (!loaded) {
    co_await stopFallbackProxy();
    // False means there is no cached config to work with, so the state becomes a plain error
    // instead of offline mode.
    if (!enterOfflineMode(loaded.error())) {
      ConfigState failed = state_;
      failed.isLoading = false;
      failed.error = loaded.error();
      failed.activeProxyUrl.reset();
      failed.apiNeedsProxy = false;
      failed.offlineMode = false;
      setState(failed);
    }
    co_return;
  }
  auto fresh = std::make_shared<const AppConfig>(*loaded);
  const Route route = co_await resolveApiRoute(fresh, allowTemporaryFallback);
  if (!route.ok) {
    // Passing the fresh config guarantees that offline mode can be entered, even on a first start
    // without a cache. A cached config still takes precedence over it.
    enterOfflineMode(route.error.value_or(kHostsUnavailable), fresh);
    co_await stopFallbackProxy();
    co_return;
  }
  // After a direct win the proxy is no longer needed. After a proxied win it has to stay up, as
  // the active route runs through it.
  if (!route.usedProxy) co_await stopFallbackProxy();
  const auto stable = co_await selectStableActiveApiUrl(route);
  ConfigState online = state_;
  online.config = fresh;
  online.cachedConfig = fresh;
  online.isLoading = false;
  online.activeApiUrl = stable;
  // Plain statements: GCC 12 destroys a class-type temporary of "?:" inside
  // a coroutine twice (a QString freed under its other owners).
  online.activeProxyUrl.reset();
  if (route.usedProxy) online.activeProxyUrl = route.proxyUrl;
  online.apiNeedsProxy = route.usedProxy;
  online.offlineMode = false;
  online.cachedConfigSavedAt = now_();
  online.cachedConfigStale = false;
  setState(online);
  // Reached after a host has answered, so a fetched config without a reachable host does not
  // replace the saved copy here.
  services_.storage.saveCachedAppConfig(fresh->toJson());
}

QCoro::Task<> ConfigNotifier::restoreCachedConfig() {
  const Run run = [this] { return restoreInternal(); };
  co_await restores_.join(0, run);
}

QCoro::Task<> ConfigNotifier::restoreInternal() {
  const auto entry = services_.storage.getCachedAppConfigEntry();
  // No entry, or one that cannot be parsed, leaves the state as it was.
  if (!entry) co_return;
  auto config = AppConfig::fromJson(entry->config);
  if (!config) co_return;
  ConfigState restored = state_;
  restored.cachedConfig = std::make_shared<const AppConfig>(*config);
  restored.cachedConfigSavedAt = entry->savedAt;
  // Built to ask isStale about the stored time; enterOfflineMode later uses the answer to choose
  // its message.
  CachedConfig cached;
  cached.config = *config;
  cached.savedAt = entry->savedAt;
  restored.cachedConfigStale = cached.isStale(now_());
  setState(restored);
}

QCoro::Task<ConfigNotifier::Route> ConfigNotifier::resolveApiRoute(std::shared_ptr<const AppConfig> config,
                                                                   bool allowTemporaryFallback) {
  Route route;
  const QStringList hosts = co_await resolveEffectiveHosts(config);
  if (hosts.isEmpty()) {
    route.error = kNoHosts;
    co_return route;
  }
  // The direct race comes first so that the proxy is started only when no host answers without it.
  const auto direct = co_await services_.racing.raceSelectFastestDomain(hosts, directRace());
  if (direct) {
    route.ok = true;
    route.apiUrl = direct->domain;
    route.hosts = hosts;
    co_return route;
  }
  const auto proxied = co_await raceViaFallback(config, hosts, allowTemporaryFallback);
  if (!proxied) {
    route.error = kHostsUnavailable;
    co_return route;
  }
  route.ok = true;
  route.apiUrl = proxied->domain;
  route.proxyUrl = fallbackProxyUrl();
  // The proxy reported by the race takes precedence over the local address.
  if (proxied->proxyUrl) route.proxyUrl = *proxied->proxyUrl;
  route.usedProxy = true;
  route.hosts = hosts;
  co_return route;
}

QCoro::Task<std::optional<DomainRacingResult>> ConfigNotifier::raceViaFallback(std::shared_ptr<const AppConfig> config,
                                                                               QStringList hosts,
                                                                               bool allowTemporaryFallback) {
  if (config->fallbackProxies.isEmpty()) co_return std::nullopt;
  // The flag forbids starting the proxy, not using it: one that already runs is raced through even
  // when the flag is false.
  if (!allowTemporaryFallback && !services_.fallback.active()) {
    debug(
        QStringLiteral("[ConfigProvider] API hosts direct check failed, but temporary fallback is not allowed in "
                       "the current runtime state."));
    co_return std::nullopt;
  }
  debug(QStringLiteral("[ConfigProvider] API hosts direct check failed. Trying fallback_proxies."));
  // Awaited apart: GCC 12 mishandles a co_await inside a condition.
  if (!services_.fallback.active()) {
    const bool started = co_await services_.fallback.init(config->fallbackProxies);
    if (!started) co_return std::nullopt;
  }
  const RaceOptions options = proxiedRace(fallbackProxyUrl());
  std::optional<DomainRacingResult> winner = co_await services_.racing.raceSelectFastestDomain(hosts, options);
  co_return winner;
}

// Combines the configured hosts with those found through DNS TXT. The result is remembered for
// kEffectiveHostsLifetime, and callers with the same inputs share one lookup.
QCoro::Task<QStringList> ConfigNotifier::resolveEffectiveHosts(std::shared_ptr<const AppConfig> config) {
  const QStringList hosts = ApiHostUtils::normalizeAndDedupeApiHosts(config->hosts);
  QStringList domains;
  for (const QString& domain : config->dnsTxtDomains) {
    // Trimming and lower-casing give differently written but equal domains the same key, and blank
    // entries drop out.
    const QString cleaned = domain.trimmed().toLower();
    if (!cleaned.isEmpty()) domains.append(cleaned);
  }
  if (domains.isEmpty()) co_return hosts;
  // Dumped as JSON, the two lists stay distinct in the key: moving a text from one list to the
  // other changes it, which plain joining could miss.
  Json key = Json::object();
  key["hosts"] = textList(hosts);
  key["dnsTxtDomains"] = textList(domains);
  const QString keyText = QString::fromStdString(key.dump());
  if (memoKey_ == keyText && now_() < memoExpiresAt_) co_return QStringList(memoHosts_);
  if (hostsInflight_ && hostsInflight_->first == keyText) {
    // A copy of the completer, because hostsInflight_ may be reset or replaced while this caller
    // waits. If the wait brings no value, the configured hosts are used.
    auto running = hostsInflight_->second;
    const auto shared = co_await running.wait();
    co_return shared.value_or(hosts);
  }
  Completer<QStringList> done;
  hostsInflight_.emplace(keyText, done);
  const QStringList discovered = co_await services_.dnsTxt.resolveApiHosts(domains);
  QStringList effective = hosts;
  // Discovered hosts are put ahead of the configured ones before duplicates are removed. If
  // nothing is discovered, the configured hosts stand alone and are remembered like any other
  // result.
  if (!discovered.isEmpty()) effective = ApiHostUtils::normalizeAndDedupeApiHosts(discovered + hosts);
  memoKey_ = keyText;
  memoHosts_ = effective;
  memoExpiresAt_ = now_().addSecs(kEffectiveHostsLifetime.count());
  // A lookup with another key may have taken the slot during the wait, and its entry must stay.
  if (hostsInflight_ && hostsInflight_->first == keyText) hostsInflight_.reset();
  done.complete(effective);
  co_return effective;
}

// Prefers the address already in use to one that is merely faster. With A in use and B the winner,
// A stays if it is still listed and answers a race of its own; otherwise B is taken.
QCoro::Task<std::optional<QString>> ConfigNotifier::selectStableActiveApiUrl(Route route) {
  const std::optional<QString> candidate = route.apiUrl;
  const std::optional<QString> current = state_.activeApiUrl;
  // Without a candidate or a usable current address, or when both are the same, there is nothing
  // to weigh and no request is made.
  if (!candidate || !current || current->trimmed().isEmpty() || *current == *candidate ||
      !ApiHostUtils::isValidApiHost(*current)) {
    co_return candidate;
  }
  const QStringList normalized = ApiHostUtils::normalizeAndDedupeApiHosts(route.hosts);
  QStringList alone;
  alone.append(*current);
  const QStringList currentNormalized = ApiHostUtils::normalizeAndDedupeApiHosts(alone);
  // Both sides are compared in normalized form, so a different spelling of the same host does not
  // look like a removed one.
  if (currentNormalized.isEmpty() || !normalized.contains(currentNormalized.front())) co_return candidate;
  RaceOptions options = directRace();
  // The current address is tested over the same path as the winner, since being reachable directly
  // says nothing about the proxy, and the other way round.
  if (route.usedProxy) options = proxiedRace(route.proxyUrl.value_or(QString()));
  const auto kept = co_await services_.racing.raceSelectFastestDomain(alone, options);
  if (kept) co_return current;
  co_return candidate;
}

// A proxy that is not active has nothing to tear down, but it is still marked as stopped.
QCoro::Task<> ConfigNotifier::stopFallbackProxy() {
  if (services_.fallback.active()) {
    co_await services_.fallback.stopAndRestore();
  } else {
    services_.fallback.markStopped();
  }
}

bool ConfigNotifier::enterOfflineMode(const QString& message, std::shared_ptr<const AppConfig> offered) {
  auto use = state_.cachedConfig ? state_.cachedConfig : offered;
  // Without a config from either source the state is left untouched, and the caller has to report
  // the failure itself.
  if (!use) return false;
  ConfigState offline = state_;
  offline.config = nullptr;
  offline.cachedConfig = use;
  offline.isLoading = false;
  // A stale cache replaces the caller's message with one that gives the age limit in whole days; a
  // limit of 172800 seconds, for example, would read as 2.
  offline.error = state_.cachedConfigStale
                      ? panelErrorCodeWithArg(QStringLiteral("panelCachedConfigStale"),
                                              QString::number(CachedConfig::kStaleAfterSeconds / (24 * 3600)))
                      : message;
  offline.activeApiUrl.reset();
  offline.activeProxyUrl.reset();
  offline.apiNeedsProxy = false;
  offline.offlineMode = true;
  setState(offline);
  return true;
}

QCoro::Task<> ConfigNotifier::enterOfflineModeFromRuntime(QString message) {
  co_await stopFallbackProxy();
  enterOfflineMode(message);
}

// The address is trimmed before it becomes the key, so stray blanks do not make a second refresh
// of the same proxy. A blank address is ignored.
QCoro::Task<> ConfigNotifier::refreshApiRouteForProxy(QString proxyUrl) {
  const QString trimmed = proxyUrl.trimmed();
  if (trimmed.isEmpty()) co_return;
  const Run run = [this, trimmed] { return refreshInternal(trimmed); };
  co_await refreshes_.join(trimmed, run);
}

QCoro::Task<> ConfigNotifier::refreshInternal(QString proxyUrl) {
  // Matters while the API is reached through a proxy. Offline mode clears this flag, so a refresh
  // does nothing there.
  if (!state_.apiNeedsProxy) co_return;
  const auto config = currentConfig();
  if (!config) co_return;
  const QStringList hosts = co_await resolveEffectiveHosts(config);
  if (hosts.isEmpty()) co_return;
  const auto winner = co_await services_.racing.raceSelectFastestDomain(hosts, proxiedRace(proxyUrl));
  if (!winner) {
    co_await enterOfflineModeFromRuntime(kUnavailableViaRuntime);
    co_return;
  }
  co_await adoptProxiedRoute(proxiedRoute(*winner, proxyUrl, hosts));
}

ConfigNotifier::Route ConfigNotifier::proxiedRoute(const DomainRacingResult& winner, const QString& proxyUrl,
                                                   const QStringList& hosts) {
  Route route;
  route.ok = true;
  route.apiUrl = winner.domain;
  // The race may leave out the proxy it used; the one it was given then stands in.
  route.proxyUrl = winner.proxyUrl.value_or(proxyUrl);
  route.usedProxy = true;
  route.hosts = hosts;
  return route;
}

QCoro::Task<> ConfigNotifier::reactivateFallbackProxyIfNeeded() {
  const Run run = [this] { return reactivateInternal(); };
  co_await reactivations_.join(0, run);
}

QCoro::Task<> ConfigNotifier::reactivateInternal() {
  if (!state_.apiNeedsProxy || !services_.fallback.hasLinks()) co_return;
  bool started = false;
  // Up to three tries: at once, after 500 ms and after another 1000 ms, so at most 1.5 seconds of
  // waiting besides the restarts themselves.
  for (const auto wait : {0ms, 500ms, 1000ms}) {
    if (wait > 0ms) co_await sleepFor(wait);
    started = co_await services_.fallback.reinit();
    if (started) break;
  }
  // apiNeedsProxy stays true, so a later call gets past the first check and can try again. The
  // branch without a config clears it.
  if (!started) {
    services_.fallback.markStopped();
    ConfigState next = state_;
    next.activeProxyUrl.reset();
    setState(next);
    co_return;
  }
  // A reported start is not taken as proof of a listening port, so the port is tried for up to two
  // seconds before hosts are raced through it.
  const bool listening = co_await portAccepts(fallbackPort_, 2s);
  if (!listening) {
    co_await services_.fallback.stopAndRestore();
    ConfigState next = state_;
    next.activeProxyUrl.reset();
    setState(next);
    co_return;
  }
  const auto config = currentConfig();
  if (!config) {
    co_await services_.fallback.stopAndRestore();
    ConfigState next = state_;
    next.activeProxyUrl.reset();
    next.apiNeedsProxy = false;
    setState(next);
    co_return;
  }
  const QStringList hosts = co_await resolveEffectiveHosts(config);
  std::optional<DomainRacingResult> winner;
  if (!hosts.isEmpty()) {
    winner = co_await services_.racing.raceSelectFastestDomain(hosts, proxiedRace(fallbackProxyUrl()));
  }
  // An empty host list and a race without a winner both end here, in offline mode.
  if (!winner) {
    co_await stopFallbackProxy();
    enterOfflineMode(kHostsUnavailable);
    co_return;
  }
  co_await adoptProxiedRoute(proxiedRoute(*winner, fallbackProxyUrl(), hosts));
}

// Shared end of the refresh and the reactivation. It changes the address, the proxy and the proxy
// flag, and leaves the config, the error and the loading flag as they are.
QCoro::Task<> ConfigNotifier::adoptProxiedRoute(Route route) {
  const auto stable = co_await selectStableActiveApiUrl(route);
  ConfigState next = state_;
  next.activeApiUrl = stable;
  next.activeProxyUrl = route.proxyUrl;
  next.apiNeedsProxy = true;
  setState(next);
}

// Losing the runtime value brings the fallback proxy back if it is needed. Gaining one while
// offline reloads the config. A change from one value to another does nothing. The work is
// spawned, so the caller does not wait for it.
void ConfigNotifier::onRuntimeStateChanged(std::optional<qint64> next, std::optional<qint64> previous) {
  if (previous && !next) {
    scope_.spawn([this] { return reactivateFallbackProxyIfNeeded(); });
  } else if (!previous && next && state_.offlineMode) {
    scope_.spawn([this] { return reload(); });
  }
}

QCoro::Task<QStringList> ConfigNotifier::getEffectiveApiHosts() {
  const auto config = currentConfig();
  if (!config) co_return QStringList();
  co_return co_await resolveEffectiveHosts(config);
}

// An empty key cannot equal a JSON text, so the next call looks the hosts up again. Callers
// already waiting hold their own copy of the completer and still get their result.
void ConfigNotifier::clearRuntimeCaches() {
  memoKey_.clear();
  memoHosts_.clear();
  hostsInflight_.reset();
  services_.dnsTxt.clearCache();
  services_.racing.clearCache();
}

}  // namespace norvane::panel
