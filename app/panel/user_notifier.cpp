/*
 * Holds the account state of a panel user and runs the flows that change it: start, sign-in,
 * subscription refresh, profile import and sign-out. A flow gets its client from readyApi, which
 * settles offline mode and the proxy route before api() builds or reuses the cached client.
 * Results are written by copying state_, changing the copy and passing it to setState; a fresh
 * copy is taken after a wait, because other flows can change the state while a coroutine is
 * suspended. When the panel cannot be reached, a stored session is restored instead, provided its
 * subscription is still valid.
 */
#include "app/panel/user_notifier.h"

#include <QDebug>

#include "app/panel/config_notifier.h"
#include "app/panel/storage_service.h"

namespace norvane::panel {
namespace {

const QString kOfflineMode = QStringLiteral("panelOfflineMode");
const QString kApiUnavailable = QStringLiteral("panelApiUnavailable");

void debug(const QString& line) { qDebug().noquote() << line; }

ApiError codeError(const QString& code) { return ApiError{code, std::nullopt}; }

// Only the text is lower-cased, so the words have to be given in lower case to match.
bool containsAny(const QString& text, std::initializer_list<const char*> words) {
  const QString lower = text.toLower();
  for (const char* word : words) {
    if (lower.contains(QString::fromUtf8(word))) return true;
  }
  return false;
}

// The loaded config wins over the cached one; the result is null when neither is there, which
// callers have to test.
std::shared_ptr<const AppConfig> configOf(const ConfigState& state) {
  return state.config ? state.config : state.cachedConfig;
}

// The first candidate that is not blank decides. If it equals the primary in any letter case the
// result is none, since a second try through the same proxy would add nothing; otherwise it comes
// back trimmed.
std::optional<QString> firstCandidate(const std::optional<QString>& primary,
                                      const std::vector<std::optional<QString>>& candidates) {
  const auto normalized = PanelProxyEndpoint::normalizeUrl(primary);
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    const QString trimmed = candidate->trimmed();
    if (trimmed.isEmpty()) continue;
    if (!normalized || normalized->compare(trimmed, Qt::CaseInsensitive) != 0) return trimmed;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Without a subscription or a plan the account counts as expired; a plan without an end date never
// does. At the exact moment of the end it is still valid.
bool UserState::isExpired(const QDateTime& now) const {
  if (!subscribe || !subscribe->planId) return true;
  if (!subscribe->expiredAt) return false;
  return QDateTime::fromSecsSinceEpoch(*subscribe->expiredAt) < now;
}

UserNotifier::UserNotifier(Services services, Now now) : services_(std::move(services)), now_(std::move(now)) {}

// Cancels work spawned into scope_, such as a support reset that outlived the wait in
// resetOnlineSupport.
UserNotifier::~UserNotifier() { scope_.cancel(); }

void UserNotifier::setState(UserState next) {
  // An equal state ends here without a call to the listener. Otherwise state_ is replaced first,
  // so a listener that reads it already sees the new one.
  if (next == state_) return;
  state_ = std::move(next);
  if (onChanged_) onChanged_(state_);
}

// Take A as the active proxy and R as the app's own. With A set, A goes first and R is the
// fallback. Without A, R is used alone if the API needs a proxy, and otherwise the route stays
// empty. If A is the endpoint of a fallback engine that is not running, R goes first and A second,
// or the route is empty when no proxy is needed.
ApiProxyRoute UserNotifier::resolveApiProxyRoute(const ConfigState& config,
                                                 const std::optional<QString>& runtimeProxyUrl, bool fallbackActive,
                                                 const QString& fallbackEndpoint) {
  const auto active = PanelProxyEndpoint::normalizeUrl(config.activeProxyUrl);
  ApiProxyRoute route;
  if (!active) {
    if (config.apiNeedsProxy) route.proxyUrl = runtimeProxyUrl;
    return route;
  }
  std::optional<QString> primary = active;
  std::optional<QString> alternative = runtimeProxyUrl;
  const auto fallback = PanelProxyEndpoint::normalizeUrl(fallbackEndpoint);
  if (fallback && active->compare(*fallback, Qt::CaseInsensitive) == 0 && !fallbackActive) {
    // The fallback engine's port while that engine is not running: only the
    // app's own proxy can carry the request.
    if (!config.apiNeedsProxy) return route;
    primary = runtimeProxyUrl;
    alternative = active;
  }
  route.proxyUrl = primary;
  route.fallbackProxyUrl = firstCandidate(primary, {alternative});
  return route;
}

// Status 401 or 403 is enough by itself. With another status, or none, the message is searched, so
// an expired session is also recognised when it is told in words only.
bool UserNotifier::isSessionExpiredError(const ApiError& error) {
  if (error.statusCode == 401 || error.statusCode == 403) return true;
  return containsAny(error.message,
                     {"未登录", "登录已过期", "登录过期", "登录失效", "会话已过期", "未授权", "unauthorized",
                      "unauthenticated", "login expired", "session expired", "forbidden"});
}

// A status code means that an answer came back, so the network worked and the message is not
// looked at. handleSubscribeFetchError goes offline on this result, after it has ruled out an
// expired session.
bool UserNotifier::isNetworkUnavailableError(const ApiError& error) {
  if (error.statusCode) return false;
  return containsAny(error.message, {"网络错误", "请求超时", "network", "connection", "timeout", "socket",
                                     "host lookup", "connection refused", "connection reset", "certificate"});
}

// Names the panel a cached subscription belongs to. fetchSubscribeAndCache saves and
// loadOfflineSession loads under this key, so both have to go on using the same form. Domains are
// trimmed and lower-cased: " A.example" and "b.example" give dns:a.example|b.example.
std::optional<QString> UserNotifier::subscribeCacheScopeKey() const {
  const ConfigState& state = services_.config.state();
  if (const auto config = configOf(state)) {
    if (const auto primary = config->primaryHost(); primary && !primary->isEmpty()) return primary;
    if (!config->dnsTxtDomains.isEmpty()) {
      QStringList domains;
      for (const QString& domain : config->dnsTxtDomains) domains << domain.trimmed().toLower();
      return QStringLiteral("dns:") + domains.join(QLatin1Char('|'));
    }
  }
  return state.activeApiUrl;
}

// ---- the client -------------------------------------------------------------

void UserNotifier::forgetApi() {
  cachedApi_.reset();
  cachedApiBaseUrl_.clear();
  cachedApiPanelType_ = PanelType::v2board;
}

std::shared_ptr<PanelApi> UserNotifier::api() {
  const ConfigState& config = services_.config.state();
  const auto base = config.apiBaseUrl();
  const ApiProxyRoute route = resolveApiProxyRoute(config, services_.profiles.runtimeProxyUrl(),
                                                   services_.fallback.active(), services_.config.fallbackProxyUrl());
  if (!base) {
    forgetApi();
    return nullptr;
  }
  std::optional<QString> typeText;
  if (const auto source = configOf(config)) typeText = source->panelType;
  const PanelType type = panelTypeFromText(typeText);
  if (!cachedApi_ || cachedApiBaseUrl_ != *base || cachedApiPanelType_ != type) {
    // Calls still running on the client it replaces keep it alive.
    cachedApi_ = std::make_shared<PanelApi>(*base, type, services_.userAgent, services_.client);
    cachedApi_->setLimits(limits_);
    cachedApiBaseUrl_ = *base;
    cachedApiPanelType_ = type;
    // A new client starts without credentials; handing over those of the state keeps the session
    // when the base URL or panel type changes.
    if (state_.authData) cachedApi_->setAuthData(state_.authData);
  }
  // Set on every call, also for a reused client, because the proxies can change while base URL and
  // type stay the same.
  cachedApi_->setProxyUrl(route.proxyUrl);
  cachedApi_->setFallbackProxyUrl(route.fallbackProxyUrl);
  return cachedApi_;
}

// Gives the client or tells why there is none. With throwIfUnavailable the caller gets the error
// panelOfflineMode or panelApiUnavailable; without it, a PanelClient whose api is null, so the
// pointer has to be tested.
QCoro::Task<ApiResult<PanelClient>> UserNotifier::readyApi(bool throwIfUnavailable) {
  if (!services_.config.state().offlineMode) {
    // Through the app's own proxy the route must be known for that proxy
    // before the client is handed out.
    const ConfigState& config = services_.config.state();
    const auto runtime = services_.profiles.runtimeProxyUrl();
    if (config.apiNeedsProxy && runtime && !PanelProxyEndpoint::isSameUrl(runtime, config.activeProxyUrl)) {
      co_await services_.config.refreshApiRouteForProxy(*runtime);
    }
    // Asked again, because the mode may have changed while this coroutine waited for the route
    // refresh.
    if (!services_.config.state().offlineMode) {
      PanelClient client;
      client.api = api();
      if (client.api || !throwIfUnavailable) co_return client;
      co_return std::unexpected(codeError(kApiUnavailable));
    }
  }
  if (!throwIfUnavailable) co_return PanelClient();
  co_return std::unexpected(codeError(kOfflineMode));
}

QCoro::Task<ApiResult<PanelClient>> UserNotifier::getReadyApi() {
  auto ready = co_await readyApi(true);
  co_return ready;
}

// Folds an error and a missing client into one null pointer, so flows that call readyApi(false)
// need a single test.
std::shared_ptr<PanelApi> UserNotifier::clientOrNone(const ApiResult<PanelClient>& ready) {
  return ready ? ready->api : nullptr;
}

// ---- start, sign-in, registration -------------------------------------------

QCoro::Task<bool> UserNotifier::init() {
  if (initInFlight_) {
    // A copy, because the run that finishes resets initInFlight_ while this call still waits on
    // it. Callers that arrive meanwhile share its result and start no second run.
    const auto running = *initInFlight_;
    const auto result = co_await running.wait();
    co_return result.value_or(false);
  }
  Completer<bool> done;
  initInFlight_ = done;
  const bool result = co_await initInternal();
  // Reset before complete, so that a waiter woken by the result can start a new init instead of
  // waiting on a finished one.
  initInFlight_.reset();
  done.complete(result);
  co_return result;
}

QCoro::Task<bool> UserNotifier::initInternal() {
  if (!services_.storage.getAutoLogin()) co_return false;
  if (services_.config.state().offlineMode) {
    const bool restored = co_await restoreOfflineSession();
    co_return restored;
  }
  const auto authData = co_await services_.storage.getAuthData();
  // There are three ways to have no auth data: the read failed, nothing is stored, or the stored
  // text is empty.
  if (!authData || !*authData || (*authData)->isEmpty()) co_return false;
  const auto token = co_await services_.storage.getToken();
  UserState next = state_;
  next.authData = **authData;
  next.token = token ? *token : std::nullopt;
  next.isAdmin = services_.storage.getIsAdmin();
  setState(next);
  // A client built before the sign-in, for instance through getGuestConfig, has no auth data yet,
  // and the refresh below needs it.
  if (cachedApi_) cachedApi_->setAuthData(state_.authData);
  co_await refreshSubscribe(false, true);
  // The refresh is the test of the stored credentials: an expired session has emptied the state by
  // now, while an offline restore has set isLoggedIn. A plain fetch sets the subscription but not
  // that flag, so it follows here.
  const bool success = state_.isLoggedIn || state_.subscribe;
  if (success && !state_.isLoggedIn) {
    UserState signedIn = state_;
    signedIn.isLoggedIn = true;
    setState(signedIn);
  }
  co_return success;
}

// Saves the credentials but leaves the state signed out; the caller follows with enterSignedIn. A
// refused sign-in and a failed save both go through fail, which also ends the loading begun by
// startLoading.
QCoro::Task<bool> UserNotifier::storeSignIn(ApiResult<LoginResult> result) {
  if (!result) {
    fail(result.error().message);
    co_return false;
  }
  const auto saved = co_await services_.storage.saveLoginCredentials(
      QString::fromStdString(result->authData), result->isAdmin, QString::fromStdString(result->token));
  if (!saved) {
    fail(saved.error());
    co_return false;
  }
  co_return true;
}

void UserNotifier::enterSignedIn(PanelApi& client, const LoginResult& login) {
  // Comes before setState, whose listener runs at once and may already use the client.
  client.setAuthData(QString::fromStdString(login.authData));
  UserState next = state_;
  next.isLoggedIn = true;
  next.isLoading = false;
  next.authData = QString::fromStdString(login.authData);
  next.token = QString::fromStdString(login.token);
  next.isAdmin = login.isAdmin;
  next.error = std::nullopt;
  setState(next);
}

void UserNotifier::fail(const QString& message) {
  UserState next = state_;
  next.isLoading = false;
  next.error = message;
  setState(next);
}

// A flow that calls this has to end the loading on every way out, through fail, enterSignedIn or a
// state change of its own.
void UserNotifier::startLoading() {
  UserState next = state_;
  next.isLoading = true;
  next.error = std::nullopt;
  setState(next);
}

// Credentials and form are saved before the state turns signed in, so a storage error leaves the
// user signed out with the message shown. The steps after enterSignedIn do not affect the result:
// login gives true even when the subscription could not be fetched or imported.
QCoro::Task<bool> UserNotifier::login(QString email, QString password, bool autoLogin, bool rememberPassword) {
  const auto client = clientOrNone(co_await readyApi(false));
  if (!client) {
    UserState next = state_;
    next.error = QStringLiteral("panelConfigNotReady");
    setState(next);
    co_return false;
  }
  startLoading();
  const auto result = co_await client->login(email, password);
  if (!co_await storeSignIn(result)) co_return false;
  std::optional<QString> remembered;
  if (rememberPassword) remembered = password;
  const auto form = co_await services_.storage.saveEmailPassword(autoLogin, email, remembered, rememberPassword);
  if (!form) {
    fail(form.error());
    co_return false;
  }
  enterSignedIn(*client, *result);
  // The fetch comes first, since importSubscribe takes the subscription from the state.
  co_await fetchUserInfo();
  co_await importSubscribe();
  co_return true;
}

// Missing codes go out as empty texts. Without a client the result is false and no error is set,
// while login sets panelConfigNotReady in that case.
QCoro::Task<bool> UserNotifier::registerAccount(QString email, QString password, std::optional<QString> emailCode,
                                                std::optional<QString> inviteCode) {
  const auto client = clientOrNone(co_await readyApi(false));
  if (!client) co_return false;
  startLoading();
  const auto result =
      co_await client->registerAccount(email, emailCode.value_or(QString()), inviteCode.value_or(QString()), password);
  if (!co_await storeSignIn(result)) co_return false;
  enterSignedIn(*client, *result);
  co_await refreshSubscribe();
  co_return true;
}

// ---- the subscription ------------------------------------------------------------

QCoro::Task<> UserNotifier::fetchUserInfo() { co_await refreshSubscribe(true, false); }

// Reloads the config if asked, fetches the subscription and, if asked, syncs the bound profile
// with what this fetch gave. In offline mode the stored session is restored and nothing is
// fetched.
QCoro::Task<> UserNotifier::refreshSubscribe(bool reloadConfig, bool updateProfiles) {
  if (reloadConfig) {
    // The fallback is allowed when the app's own proxy has no URL, or when the fallback engine is
    // already in use.
    const bool allowFallback = !services_.profiles.runtimeProxyUrl() || services_.fallback.active();
    co_await services_.config.loadConfig(allowFallback, 1);
  }
  if (services_.config.state().offlineMode) {
    if (!co_await restoreOfflineSession()) {
      UserState next = state_;
      next.error = QStringLiteral("Offline cache unavailable");
      setState(next);
    }
    co_return;
  }
  const auto client = clientOrNone(co_await readyApi(false));
  if (!client) co_return;
  const auto fetched = co_await fetchSubscribeSingleFlight(client);
  if (fetched && updateProfiles) {
    auto sync = binder();
    co_await sync->syncBoundSubscribeProfile(true, *fetched, false);
  }
}

QCoro::Task<std::shared_ptr<const UserSubscribe>> UserNotifier::fetchSubscribeSingleFlight(
    std::shared_ptr<PanelApi> client) {
  // Auth data is part of the key, so a fetch for one account is not shared with another on the
  // same panel.
  const QString key = client->baseUrl() + QLatin1Char('|') + state_.authData.value_or(QString());
  const std::function<QCoro::Task<>()> run = [this, client] { return fetchSubscribeAndCache(client); };
  co_await subscribeFetches_.join(key, run);
  // The run itself returns nothing; it leaves the subscription in lastFetched_, or null after a
  // failure.
  co_return std::shared_ptr<const UserSubscribe>(lastFetched_);
}

QCoro::Task<> UserNotifier::fetchSubscribeAndCache(std::shared_ptr<PanelApi> client) {
  const auto result = co_await client->getSubscribe();
  if (!result) {
    // Cleared before the error is handled, so the caller gets null and syncs no profile from an
    // older fetch.
    lastFetched_.reset();
    co_await handleSubscribeFetchError(result.error());
    co_return;
  }
  // A link is an address with a host.
  const auto hasLink = [](const UserSubscribe* subscribe) {
    return subscribe && subscribe->subscribeUrl &&
           SubscribeProfileUtils::normalizeUrlEndpoint(QString::fromStdString(*subscribe->subscribeUrl));
  };

  if (!hasLink(&*result) && hasLink(state_.subscribe.get())) {
    // An answer without a usable link (members of the wrong type read as
    // none or as odd texts) never replaces a subscription that had one, in the state or the cache.
    lastFetched_.reset();
    UserState next = state_;
    next.error = QStringLiteral("panelSubscribeUrlMissing");
    setState(next);
    co_return;
  }
  auto subscribe = std::make_shared<const UserSubscribe>(*result);
  if (state_.authData && !state_.authData->isEmpty()) {
    // The record offline use restores is the one fetched, every member as
    // the panel gave it (its link carries the token in any case).
    services_.storage.saveCachedUserSubscribe(*subscribe, *state_.authData, subscribeCacheScopeKey());
  }
  UserState next = state_;
  next.subscribe = subscribe;
  next.error = std::nullopt;
  setState(next);
  lastFetched_ = subscribe;
}

// An expired session is handled first and ends in a signed-out state. Other errors are put into
// the state, and only those of the network go on to the offline session.
QCoro::Task<> UserNotifier::handleSubscribeFetchError(ApiError error) {
  if (isSessionExpiredError(error)) {
    co_await clearExpiredSession(error.message);
    co_return;
  }
  UserState next = state_;
  next.error = error.message;
  setState(next);
  if (!isNetworkUnavailableError(error)) co_return;
  // Loaded before the switch: without a valid stored session the app keeps its mode and shows the
  // error, instead of going offline with nothing to restore.
  const auto session = co_await loadOfflineSession();
  if (!session) co_return;
  co_await services_.config.enterOfflineModeFromRuntime(error.message);
  if (services_.config.state().offlineMode) restoreSession(*session);
}

QCoro::Task<> UserNotifier::clearExpiredSession(QString message) {
  const auto cleared = co_await services_.storage.clearSessionCredentials();
  if (!cleared) debug(QStringLiteral("[Panel] Clearing the session failed: ") + cleared.error());
  services_.config.clearRuntimeCaches();
  if (cachedApi_) cachedApi_->setAuthData(std::nullopt);
  // Starting from a blank state signs the user out; only the message and the guest config are
  // carried over. Profiles are not deleted, unlike in logout.
  UserState next;
  next.error = message;
  next.guestConfig = state_.guestConfig;
  setState(next);
}

// The opposite of UserState::isExpired, with now_ as the clock: for an end at second 1000, a clock
// at 1000 still gives true and one at 1001 gives false.
bool UserNotifier::isSubscribeAvailable(const UserSubscribe* subscribe) const {
  if (!subscribe || !subscribe->planId) return false;
  if (!subscribe->expiredAt) return true;
  return !(QDateTime::fromSecsSinceEpoch(*subscribe->expiredAt) < now_());
}

// Needs stored auth data and a cached subscription that is still valid; without either there is no
// session. Profile and token may be missing: the session is given all the same.
QCoro::Task<std::optional<UserNotifier::OfflineSession>> UserNotifier::loadOfflineSession() {
  const auto authData = co_await services_.storage.getAuthData();
  if (!authData || !*authData || (*authData)->isEmpty()) co_return std::nullopt;
  const auto cached = services_.storage.getCachedUserSubscribe(**authData, subscribeCacheScopeKey());
  if (!cached || !isSubscribeAvailable(&*cached)) co_return std::nullopt;
  OfflineSession session;
  session.authData = **authData;
  session.subscribe = *cached;
  const auto boundId = services_.storage.getBoundProfileId();
  if (boundId) {
    const auto profile = getProfile(services_.profiles.profiles(), boundId->toStdString());
    // A profile counts only when it is listed and its file exists, so restoreSession never selects
    // one without a file.
    if (profile && services_.profiles.profileFileExists(profile->id)) session.profile = profile;
  }
  if (!session.profile) {
    UserState next = state_;
    next.subscribeUpdateError = QStringLiteral("panelSubscribeProfileMissingOffline");
    setState(next);
  }
  const auto token = co_await services_.storage.getToken();
  if (token) session.token = *token;
  session.isAdmin = services_.storage.getIsAdmin();
  co_return session;
}

QCoro::Task<bool> UserNotifier::restoreOfflineSession() {
  const auto session = co_await loadOfflineSession();
  if (!session) co_return false;
  co_return restoreSession(*session);
}

// The profile is selected first, then the state is published, and the profile is applied last,
// when selection and state are both in place.
bool UserNotifier::restoreSession(const OfflineSession& session) {
  if (session.profile && services_.profiles.currentProfileId() != session.profile->id) {
    services_.profiles.setCurrentProfileId(session.profile->id);
  }
  // The old client may hold other credentials; the next api() builds one with the auth data set
  // below.
  forgetApi();
  UserState next = state_;
  next.isLoggedIn = true;
  next.isLoading = false;
  next.authData = session.authData;
  next.token = session.token;
  next.isAdmin = session.isAdmin;
  next.subscribe = std::make_shared<const UserSubscribe>(session.subscribe);
  next.error = std::nullopt;
  setState(next);
  if (session.profile) services_.profiles.applyProfileDebounce(true);
  return true;
}

// ---- the managed profile ---------------------------------------------------

std::unique_ptr<ManagedPanelProfileBinder> UserNotifier::binder() {
  return std::make_unique<ManagedPanelProfileBinder>(services_.config, services_.storage, services_.profiles,
                                                     [this](std::optional<QString> error) {
                                                       // Copied when the callback runs and not when the
                                                       // binder is made, so changes made to the state
                                                       // during the sync survive.
                                                       UserState next = state_;
                                                       next.subscribeUpdateError = std::move(error);
                                                       setState(next);
                                                     });
}

// The pointer is passed by value, so the subscription being imported stays alive even if a refresh
// replaces the one in the state.
QCoro::Task<> UserNotifier::importSubscribe() { co_await importSubscribeProfile(true, state_.subscribe); }

QCoro::Task<std::optional<Profile>> UserNotifier::importSubscribeProfile(
    bool refreshProfile, std::shared_ptr<const UserSubscribe> subscribe) {
  // Offline the stored session is restored in place of an import, and the result is none even when
  // that works.
  if (services_.config.state().offlineMode) {
    co_await restoreOfflineSession();
    co_return std::nullopt;
  }
  const auto client = clientOrNone(co_await readyApi(false));
  if (!client || !subscribe) co_return std::nullopt;
  UserState importing = state_;
  importing.isImportingSubscribe = true;
  importing.subscribeUpdateError = std::nullopt;
  setState(importing);
  auto sync = binder();
  const auto profile = co_await sync->syncBoundSubscribeProfile(refreshProfile, *subscribe, true);
  // Copied again after the sync, which can have set subscribeUpdateError through the binder's
  // callback. Such an error is more exact and is kept; the general one below fills in only when
  // there is none.
  UserState next = state_;
  next.isImportingSubscribe = false;
  if (profile) {
    sync->activateProfile(*profile);
  } else if (!next.subscribeUpdateError) {
    // Nothing found and nothing added: the user is told instead of seeing
    // an import that silently did nothing.
    next.subscribeUpdateError = QStringLiteral("panelSubscribeImportFailed");
  }
  setState(next);
  co_return profile;
}

QCoro::Task<std::optional<Profile>> UserNotifier::refreshAndImportSubscribe(bool refreshProfile) {
  // Asks for no profile update, because the import below syncs the profile itself.
  co_await refreshSubscribe(false, false);
  // A successful fetch clears error, so one that is still set stops the import, as does a missing
  // or expired plan.
  if (state_.error || !isSubscribeAvailable(state_.subscribe.get())) co_return std::nullopt;
  const auto profile = co_await importSubscribeProfile(refreshProfile, state_.subscribe);
  co_return profile;
}

// ---- sign-out and the account ------------------------------------------------

QCoro::Task<> UserNotifier::logout() {
  // Stopped first, while the profile it may be running on still exists.
  co_await services_.profiles.stopProxy();
  // Only the managed profile goes: the user's own profiles are theirs.
  const auto boundId = services_.storage.getBoundProfileId();
  const auto boundUrl = services_.storage.getBoundSubscribeUrl();
  for (const Profile& profile : services_.profiles.profiles()) {
    const bool byId = boundId && !boundId->isEmpty() && profile.id == boundId->toStdString();
    // The URL also finds a managed profile whose id differs from the stored one; a profile without
    // a URL can match by id only.
    const bool byUrl = boundUrl && !profile.url.empty() &&
                       SubscribeProfileUtils::isSameUrl(QString::fromStdString(profile.url), *boundUrl);
    if (!byId && !byUrl) continue;
    debug(QStringLiteral("[Dashboard] Logout: Deleting profile %1 (%2)")
              .arg(QString::fromStdString(profile.label.value_or("")), QString::fromStdString(profile.id)));
    services_.profiles.deleteProfile(profile.id);
  }
  const auto cleared = co_await services_.storage.clearLoginCredentials();
  if (!cleared) debug(QStringLiteral("[Panel] Clearing the credentials failed: ") + cleared.error());
  co_await resetOnlineSupport();
  services_.config.clearRuntimeCaches();
  // Dropping the pointer alone is not enough: calls still running share this client and would keep
  // its credentials.
  if (cachedApi_) cachedApi_->setAuthData(std::nullopt);
  forgetApi();
  // Blank throughout, guest config included, so the next getGuestConfig asks the panel again.
  setState(UserState());
}

// Takes both by value: the coroutine owns them for its whole run, even after resetOnlineSupport
// has stopped waiting and its own copies are gone.
QCoro::Task<> UserNotifier::runToCompletion(std::function<QCoro::Task<>()> run, Completer<bool> done) {
  co_await run();
  done.complete(true);
}

QCoro::Task<> UserNotifier::resetOnlineSupport() {
  if (!services_.resetOnlineSupport) co_return;
  // Waited for 5 s at most; a reset that takes longer goes on by itself.
  Completer<bool> done;
  auto reset = services_.resetOnlineSupport;
  scope_.spawn([reset, done] { return runToCompletion(reset, done); });
  const auto finished = co_await done.wait(kOnlineSupportResetLimit);
  if (!finished) debug(QStringLiteral("Failed to reset online support session on logout: timed out"));
}

// Has three results: an error when no client was ready, false when the panel call failed, with its
// message in the state, and true after the sign-out.
QCoro::Task<ApiResult<bool>> UserNotifier::changePassword(QString newPassword, QString oldPassword) {
  const auto ready = co_await readyApi(true);
  if (!ready) co_return std::unexpected(ready.error());
  const auto client = ready->api;
  const auto changed = co_await client->changePassword(newPassword, oldPassword);
  if (!changed) {
    UserState next = state_;
    next.error = changed.error().message;
    setState(next);
    co_return false;
  }
  // The panel took the new password: the session ends as at a sign-out
  // (many panels end every session then anyway), a remembered password is
  // the old one and goes, and the sign-in page tells the user to sign in
  // with the new one.
  co_await logout();
  if (const auto email = services_.storage.getSavedEmail()) {
    const auto forgotten = co_await services_.storage.saveEmailPassword(
        services_.storage.getAutoLogin(), *email, std::nullopt, services_.storage.getRememberPassword());
    if (!forgotten) debug(QStringLiteral("[Panel] Forgetting the old password failed: ") + forgotten.error());
  }
  // Set after logout, which would wipe it with the rest of the state.
  UserState next = state_;
  next.error = QStringLiteral("panelPasswordChangedSignInAgain");
  setState(next);
  co_return true;
}

QCoro::Task<ApiResult<bool>> UserNotifier::redeemGiftCard(QString code) {
  const auto ready = co_await readyApi(true);
  if (!ready) co_return std::unexpected(ready.error());
  startLoading();
  const auto config = configOf(services_.config.state());
  // No config at all, or an exchange value other than 1, ends the flow before the panel is asked.
  if (!config || config->exchange != 1) {
    fail(QStringLiteral("giftCardExchangeDisabled"));
    co_return false;
  }
  const auto redeemed = co_await ready->api->redeemGiftCard(code);
  if (!redeemed) {
    fail(redeemed.error().message);
    co_return false;
  }
  co_await refreshSubscribe();
  // The error is left as it is, so a failed refresh after a successful redemption still shows,
  // while the result stays true.
  UserState next = state_;
  next.isLoading = false;
  setState(next);
  co_return true;
}

// Neither stores credentials nor signs in: after a success the user still has to go through login
// with the new password.
QCoro::Task<bool> UserNotifier::resetPassword(QString email, QString password, QString emailCode) {
  const auto client = clientOrNone(co_await readyApi(false));
  if (!client) co_return false;
  startLoading();
  const auto reset = co_await client->resetPassword(email, emailCode, password);
  if (!reset) {
    fail(reset.error().message);
    co_return false;
  }
  UserState next = state_;
  next.isLoading = false;
  next.error = std::nullopt;
  setState(next);
  co_return true;
}

QCoro::Task<bool> UserNotifier::sendEmailVerify(QString email, bool isForgetPassword) {
  const auto client = clientOrNone(co_await readyApi(false));
  if (!client) co_return false;
  const auto sent = co_await client->sendEmailVerify(email, isForgetPassword);
  if (!sent) {
    UserState next = state_;
    next.error = sent.error().message;
    setState(next);
    co_return false;
  }
  co_return true;
}

// The first config fetched is kept in the state and answers later calls without a request, until
// logout drops it.
QCoro::Task<ApiResult<GuestConfig>> UserNotifier::getGuestConfig(bool throwIfUnavailable) {
  if (state_.guestConfig) co_return GuestConfig(*state_.guestConfig);
  const auto ready = co_await readyApi(throwIfUnavailable);
  if (!ready) co_return std::unexpected(ready.error());
  // An empty config takes the place of a missing client and is not stored, so the next call tries
  // again.
  if (!ready->api) co_return GuestConfig();
  const GuestConfig config = co_await ready->api->getCommConfig();
  UserState next = state_;
  next.guestConfig = std::make_shared<const GuestConfig>(config);
  setState(next);
  co_return config;
}

// ---- pass-through operations -----------------------------------------------

template <class T, class Call>
QCoro::Task<ApiResult<T>> UserNotifier::passThrough(Call call) {
  const auto ready = co_await readyApi(true);
  if (!ready) co_return std::unexpected(ready.error());
  // Both call and ready live in this coroutine until the answer is in, so the captured arguments
  // and the client survive even when api() replaces the cached one.
  auto result = co_await call(*ready->api);
  co_return result;
}

QCoro::Task<ApiResult<UserCommConfig>> UserNotifier::getUserCommConfig() {
  return passThrough<UserCommConfig>([](PanelApi& api) { return api.getUserCommConfig(); });
}

QCoro::Task<ApiResult<InviteData>> UserNotifier::fetchInviteCodes() {
  return passThrough<InviteData>([](PanelApi& api) { return api.fetchInviteCodes(); });
}

// The reason for a failure is dropped: a missing client and a failed call both give false, and the
// state gets no error.
QCoro::Task<bool> UserNotifier::generateInviteCode() {
  const auto ready = co_await readyApi(true);
  if (!ready) co_return false;
  const auto made = co_await ready->api->generateInviteCode();
  co_return bool(made);
}

// The arguments are captured by value, because passThrough may wait for the proxy route before it
// runs the lambda.
QCoro::Task<ApiResult<bool>> UserNotifier::withdraw(QString account, QString method) {
  return passThrough<bool>([account, method](PanelApi& api) { return succeeded(api.withdraw(account, method)); });
}

QCoro::Task<ApiResult<bool>> UserNotifier::transfer(qint64 amount) {
  return passThrough<bool>([amount](PanelApi& api) { return succeeded(api.transfer(amount)); });
}

QCoro::Task<ApiResult<std::vector<TrafficLog>>> UserNotifier::fetchTrafficLogs() {
  return passThrough<std::vector<TrafficLog>>([](PanelApi& api) { return api.getTrafficLogs(); });
}

QCoro::Task<ApiResult<std::vector<Ticket>>> UserNotifier::fetchTickets() {
  return passThrough<std::vector<Ticket>>([](PanelApi& api) { return api.fetchTickets(); });
}

QCoro::Task<ApiResult<Ticket>> UserNotifier::getTicketDetail(qint64 ticketId) {
  return passThrough<Ticket>([ticketId](PanelApi& api) { return api.getTicketDetail(ticketId); });
}

QCoro::Task<ApiResult<bool>> UserNotifier::saveTicket(qint64 level, QString message, QString subject) {
  return passThrough<bool>(
      [level, message, subject](PanelApi& api) { return succeeded(api.saveTicket(level, message, subject)); });
}

QCoro::Task<ApiResult<bool>> UserNotifier::replyTicket(qint64 ticketId, QString message) {
  return passThrough<bool>(
      [ticketId, message](PanelApi& api) { return succeeded(api.replyTicket(ticketId, message)); });
}

// Turns a result without a value into true, so such calls fit passThrough. It never gives false: a
// failure stays an error with its message and status.
QCoro::Task<ApiResult<bool>> UserNotifier::succeeded(QCoro::Task<ApiResult<void>> call) {
  const auto result = co_await std::move(call);
  if (!result) co_return std::unexpected(result.error());
  co_return true;
}

}  // namespace norvane::panel
