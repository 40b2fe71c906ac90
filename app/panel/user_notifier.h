// The user's session with the reseller's panel: signed in or not, the
// panel's authorisation value, the subscription, the guest configuration and
// the busy flags and errors the account screens show. It makes the one panel
// API client for the current API base URL and gives it its route; after
// sign-in it fetches the subscription, caches it for offline use and keeps
// the managed profile in step with it. When the panel cannot be reached, a
// cached subscription restores the session offline.
#pragma once

#include <qcoro/qcorotask.h>

#include <QDateTime>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/common/task_scope.h"
#include "app/panel/managed_profile.h"
#include "app/panel/panel_api.h"
#include "app/panel/single_flight.h"
#include "app/panel/subscribe_decryptor.h"

class QNetworkAccessManager;

namespace norvane::panel {

class ConfigNotifier;
class FallbackProxyService;
class StorageService;
struct ConfigState;

struct UserState {
  bool isLoggedIn = false;
  bool isLoading = false;
  std::optional<QString> authData;
  std::optional<QString> token;
  bool isAdmin = false;
  std::optional<QString> error;
  std::optional<QString> subscribeUpdateError;
  // Compared by identity, as records handed around unchanged.
  std::shared_ptr<const UserSubscribe> subscribe;
  bool isImportingSubscribe = false;
  std::shared_ptr<const GuestConfig> guestConfig;

  // No subscription or no plan: expired; no expiry time: not expired.
  bool isExpired(const QDateTime& now = QDateTime::currentDateTime()) const;
  bool operator==(const UserState&) const = default;
};

// The route of the panel's API calls: the proxy tried first and the one
// tried when it fails; both none is direct.
struct ApiProxyRoute {
  std::optional<QString> proxyUrl;
  std::optional<QString> fallbackProxyUrl;
  bool operator==(const ApiProxyRoute&) const = default;
};

// The panel's services the app is built with: where the panel is, what the
// session stores, the fallback engine and the HTTP client that follows the
// app's proxy choice.
struct PanelServices {
  ConfigNotifier* config = nullptr;
  StorageService* storage = nullptr;
  FallbackProxyService* fallback = nullptr;
  QNetworkAccessManager* client = nullptr;
  std::function<QString()> userAgent;
  // Clears the support chat's web session; none when there is no chat.
  std::function<QCoro::Task<>()> resetOnlineSupport;
  // Whether the deployment names where its remote configuration comes from;
  // none counts as yes.
  std::function<bool()> hasConfigSources;
  // The keys the panel enciphers subscription bodies with.
  SubscribeKeys subscribeKeys = SubscribeKeys::deployment();
};

// A ready panel client, or none. Wrapped: a shared pointer compares with
// almost anything, which leaves a bare expected of one unusable as a
// coroutine's result.
struct PanelClient {
  std::shared_ptr<PanelApi> api;
};

class UserNotifier {
 public:
  struct Services {
    ConfigNotifier& config;
    StorageService& storage;
    FallbackProxyService& fallback;
    PanelProfileHost& profiles;
    QNetworkAccessManager* client;  // follows the app's proxy choice
    std::function<QString()> userAgent;
    // Clears the support chat's web session; none when there is no chat.
    std::function<QCoro::Task<>()> resetOnlineSupport;
  };
  using Now = std::function<QDateTime()>;

  static constexpr std::chrono::seconds kOnlineSupportResetLimit{5};

  explicit UserNotifier(Services services, Now now = &QDateTime::currentDateTime);
  ~UserNotifier();

  const UserState& state() const { return state_; }
  void setOnChanged(std::function<void(const UserState&)> onChanged) { onChanged_ = std::move(onChanged); }
  // Tests shorten the API client's limits.
  void setApiLimits(PanelApi::Limits limits) { limits_ = limits; }

  // Signs in with the stored credentials when auto-login is on.
  QCoro::Task<bool> init();
  QCoro::Task<bool> login(QString email, QString password, bool autoLogin, bool rememberPassword);
  QCoro::Task<bool> registerAccount(QString email, QString password, std::optional<QString> emailCode,
                                    std::optional<QString> inviteCode);
  // Stops the proxy, deletes the managed profile (the user's own profiles
  // stay), forgets the credentials and the binding.
  QCoro::Task<> logout();
  QCoro::Task<bool> resetPassword(QString email, QString password, QString emailCode);
  QCoro::Task<bool> sendEmailVerify(QString email, bool isForgetPassword);
  // True when the panel changed the password: the session then ends as at
  // a sign-out, a remembered password is forgotten and `error` is
  // "panelPasswordChangedSignInAgain". Without a client: the client's error.
  QCoro::Task<ApiResult<bool>> changePassword(QString newPassword, QString oldPassword);
  QCoro::Task<ApiResult<bool>> redeemGiftCard(QString code);
  QCoro::Task<ApiResult<GuestConfig>> getGuestConfig(bool throwIfUnavailable = false);

  QCoro::Task<> refreshSubscribe(bool reloadConfig = true, bool updateProfiles = true);
  QCoro::Task<> fetchUserInfo();
  QCoro::Task<> importSubscribe();
  QCoro::Task<std::optional<Profile>> refreshAndImportSubscribe(bool refreshProfile = true);

  // The client with its route set; "panelOfflineMode" or
  // "panelApiUnavailable" when there is none.
  QCoro::Task<ApiResult<PanelClient>> getReadyApi();
  // The client for the current base URL (none without one), route applied.
  std::shared_ptr<PanelApi> api();

  QCoro::Task<ApiResult<UserCommConfig>> getUserCommConfig();
  QCoro::Task<ApiResult<InviteData>> fetchInviteCodes();
  QCoro::Task<bool> generateInviteCode();
  QCoro::Task<ApiResult<bool>> withdraw(QString account, QString method);
  QCoro::Task<ApiResult<bool>> transfer(qint64 amount);
  QCoro::Task<ApiResult<std::vector<TrafficLog>>> fetchTrafficLogs();
  QCoro::Task<ApiResult<std::vector<Ticket>>> fetchTickets();
  QCoro::Task<ApiResult<Ticket>> getTicketDetail(qint64 ticketId);
  QCoro::Task<ApiResult<bool>> saveTicket(qint64 level, QString message, QString subject);
  QCoro::Task<ApiResult<bool>> replyTicket(qint64 ticketId, QString message);

  // The route of API calls for the configuration state, the app's proxy
  // (none while it does not run) and whether the fallback engine runs.
  // `fallbackEndpoint` is the fallback engine's local SOCKS5 URL.
  static ApiProxyRoute resolveApiProxyRoute(const ConfigState& config, const std::optional<QString>& runtimeProxyUrl,
                                            bool fallbackActive, const QString& fallbackEndpoint);
  // A signed-in session the panel ended (401, 403 or its words for it).
  static bool isSessionExpiredError(const ApiError& error);
  // A failure to reach the panel at all.
  static bool isNetworkUnavailableError(const ApiError& error);
  // The key the subscription cache is kept under.
  std::optional<QString> subscribeCacheScopeKey() const;

 private:
  struct OfflineSession {
    QString authData;
    std::optional<QString> token;
    bool isAdmin = false;
    UserSubscribe subscribe;
    std::optional<Profile> profile;
  };

  void setState(UserState next);
  // With `throwIfUnavailable` false a missing client is none, not an error.
  QCoro::Task<ApiResult<PanelClient>> readyApi(bool throwIfUnavailable);
  static std::shared_ptr<PanelApi> clientOrNone(const ApiResult<PanelClient>& ready);
  QCoro::Task<bool> initInternal();
  // The subscription fetched (one request for callers with the same base
  // URL and authorisation value), none when the fetch failed.
  QCoro::Task<std::shared_ptr<const UserSubscribe>> fetchSubscribeSingleFlight(std::shared_ptr<PanelApi> client);
  QCoro::Task<> fetchSubscribeAndCache(std::shared_ptr<PanelApi> client);
  QCoro::Task<> handleSubscribeFetchError(ApiError error);
  QCoro::Task<> clearExpiredSession(QString message);
  QCoro::Task<std::optional<OfflineSession>> loadOfflineSession();
  QCoro::Task<bool> restoreOfflineSession();
  bool restoreSession(const OfflineSession& session);
  QCoro::Task<std::optional<Profile>> importSubscribeProfile(bool refreshProfile,
                                                             std::shared_ptr<const UserSubscribe> subscribe);
  std::unique_ptr<ManagedPanelProfileBinder> binder();
  bool isSubscribeAvailable(const UserSubscribe* subscribe) const;
  void forgetApi();
  QCoro::Task<> resetOnlineSupport();
  static QCoro::Task<> runToCompletion(std::function<QCoro::Task<>()> run, Completer<bool> done);
  // The panel's sign-in answer stored; false (the error shown) when the
  // panel refused or storing failed.
  QCoro::Task<bool> storeSignIn(ApiResult<LoginResult> result);
  // The client and the state take the sign-in's three values.
  void enterSignedIn(PanelApi& client, const LoginResult& login);
  void fail(const QString& message);
  void startLoading();
  // A call on a ready client; the missing client's error otherwise.
  template <class T, class Call>
  QCoro::Task<ApiResult<T>> passThrough(Call call);
  static QCoro::Task<ApiResult<bool>> succeeded(QCoro::Task<ApiResult<void>> call);

  Services services_;
  Now now_;
  UserState state_;
  std::function<void(const UserState&)> onChanged_;
  PanelApi::Limits limits_;
  std::shared_ptr<PanelApi> cachedApi_;
  QString cachedApiBaseUrl_;
  PanelType cachedApiPanelType_ = PanelType::v2board;
  TaskScope scope_;
  std::optional<Completer<bool>> initInFlight_;
  SingleFlight<QString> subscribeFetches_{scope_};
  std::shared_ptr<const UserSubscribe> lastFetched_;
};

}  // namespace norvane::panel
