// What the panel client remembers across restarts, under keys that begin
// with "v2board_": the credentials (in the secret store; a value an earlier
// version left in the preference file is moved there when read), the
// remembered sign-in form, the managed profile's binding, the last
// subscription for use offline (kept per API scope and account) and the last
// application configuration (in the preference store).
#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app/models/preferences.h"
#include "app/panel/panel_records.h"
#include "app/panel/secret_store.h"

namespace norvane::panel {

// An operation's value, or the error text of the store that failed.
template <class T>
using Stored = std::expected<T, QString>;

struct SavedLoginState {
  bool autoLogin = false;
  std::optional<QString> email;
  std::optional<QString> password;  // without whitespace
  bool rememberPassword = false;
  bool operator==(const SavedLoginState&) const = default;
};

struct CachedAppConfig {
  Json config;
  std::optional<QDateTime> savedAt;  // none for the older form or an unreadable time
};

class StorageService {
 public:
  using Now = std::function<QDateTime()>;
  StorageService(Preferences& preferences, SecretStore& secrets, Now now = &QDateTime::currentDateTime);

  QCoro::Task<Stored<std::optional<QString>>> getAuthData();
  QCoro::Task<Stored<std::optional<QString>>> getToken();
  bool getIsAdmin() const;
  bool getAutoLogin() const;
  bool getRememberPassword() const;
  std::optional<QString> getSavedEmail() const;
  // The stored password while remembering is on, else none.
  QCoro::Task<Stored<std::optional<QString>>> getSavedPassword();
  QCoro::Task<Stored<SavedLoginState>> getSavedLoginState();

  // Drops the cached subscription first when another account signs in.
  QCoro::Task<Stored<void>> saveLoginCredentials(QString authData, bool isAdmin, QString token);
  QCoro::Task<Stored<void>> saveEmailPassword(bool autoLogin, QString email, std::optional<QString> password,
                                              bool rememberPassword);
  // Sign-out: the credentials, the binding and the cached subscription.
  QCoro::Task<Stored<void>> clearLoginCredentials();
  // An expired session: the credentials and the cached subscription only.
  QCoro::Task<Stored<void>> clearSessionCredentials();

  std::optional<QString> getBoundSubscribeUrl() const;
  bool saveBoundSubscribeUrl(const QString& url);
  std::optional<QString> getBoundProfileId() const;
  bool saveBoundProfileId(const QString& id);
  bool clearBoundProfileId();

  // Nothing is written without an authorisation value or a scope key.
  bool saveCachedUserSubscribe(const UserSubscribe& subscribe, const QString& authData,
                               const std::optional<QString>& scopeKey);
  // The record saved for this account (or this scope), younger than 30 days.
  std::optional<UserSubscribe> getCachedUserSubscribe(const QString& authData, const std::optional<QString>& scopeKey);
  bool clearCachedUserSubscribe();

  bool saveCachedAppConfig(const Json& config);
  std::optional<CachedAppConfig> getCachedAppConfigEntry();

  // The normalised scope key of the subscription cache.
  static QString normalizeScopeKeyForCache(const std::optional<QString>& scopeKey);
  // The MD5 of the trimmed authorisation value, 32 lower-case hex digits.
  static QString authHash(const QString& authData);

 private:
  QCoro::Task<Stored<std::optional<QString>>> readSecret(QString key);
  std::optional<QString> text(const char* key) const;
  bool flag(const char* key) const;
  QString savedAtNow() const;

  Preferences& preferences_;
  SecretStore& secrets_;
  Now now_;
};

}  // namespace norvane::panel
