/*
 * Keeps the panel client's state in two stores: secrets go through asynchronous calls that can
 * fail with an error text, everything else goes through the synchronous preference store. Reading
 * a secret asks the secret store first and falls back to the preference of the same name, so the
 * clearing methods have to empty both places or an old value would come back. The two caches are
 * JSON records dumped to text under a single key each, so a new save replaces the previous one.
 * The subscription record is tied to an account by a hash of its authorisation value, and its
 * lookup, save and sign-in paths depend on that hash being formed the same way.
 */
#include "app/panel/storage_service.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QUrl>

namespace norvane::panel {
namespace {

// These names are the stored format: changing one makes values saved under the old name
// unreachable. The names for authorisation data, token and password are used in both stores, which
// is what lets readSecret find a value left in the preferences.
constexpr const char* kAuthData = "v2board_auth_data";
constexpr const char* kToken = "v2board_token";
constexpr const char* kIsAdmin = "v2board_is_admin";
constexpr const char* kEmail = "v2board_email";
constexpr const char* kPassword = "v2board_password";
constexpr const char* kRememberPassword = "v2board_remember_password";
constexpr const char* kAutoLogin = "v2board_auto_login";
constexpr const char* kBoundSubscribeUrl = "v2board_bound_subscribe_url";
constexpr const char* kBoundProfileId = "v2board_bound_profile_id";
constexpr const char* kCachedUserSubscribe = "v2board_cached_user_subscribe";
constexpr const char* kCachedAppConfig = "v2board_cached_app_config";

// 30 * 24 * 3600 gives 2,592,000 seconds, the unit that secsTo returns.
constexpr qint64 kSubscribeCacheMaxAgeSeconds = 30 * 24 * 3600;

QString q(const char* key) { return QString::fromLatin1(key); }

// A save time: ISO-8601 local time, read as the stored text says.
std::optional<QDateTime> readSavedAt(const Json& record) {
  auto it = record.find("saved_at");
  if (it == record.end() || !it->is_string()) return std::nullopt;
  const QString text = QString::fromStdString(it->get<std::string>()).trimmed();
  if (text.isEmpty()) return std::nullopt;
  // A text without an offset, as savedAtNow writes it, is read as local time; one that carries an
  // offset or a Z keeps it.
  QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!time.isValid()) return std::nullopt;
  return time;
}

// A member that must be a text when present; FormatError otherwise.
std::optional<std::string> optionalText(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  // Throwing separates a damaged record from one that just belongs to another account:
  // getCachedUserSubscribe deletes the first and keeps the second.
  if (!it->is_string()) throw FormatError(std::string(key) + ": expected a text");
  return it->get<std::string>();
}

// Takes results that are already complete, so every operation has been tried before the first
// error is picked. With no error it returns success.
Stored<void> firstError(std::initializer_list<Stored<void>> results) {
  for (const auto& r : results) {
    if (!r) return r;
  }
  return {};
}

}  // namespace

StorageService::StorageService(Preferences& preferences, SecretStore& secrets, Now now)
    : preferences_(preferences), secrets_(secrets), now_(std::move(now)) {}

// A value of another type counts as absent, so a changed or damaged preference gives none instead
// of an exception.
std::optional<QString> StorageService::text(const char* key) const {
  auto value = preferences_.value(key);
  if (!value || !value->is_string()) return std::nullopt;
  return QString::fromStdString(value->get<std::string>());
}

// A missing or non-boolean value reads as false, so the flags start switched off.
bool StorageService::flag(const char* key) const {
  auto value = preferences_.value(key);
  return value && value->is_boolean() && value->get<bool>();
}

// Written without an offset, for example 2026-12-17T09:00:00.000, which readSavedAt parses back as
// local time.
QString StorageService::savedAtNow() const {
  return now_().toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

// The key is taken by value because the coroutine still needs it after the first suspension, when
// a caller's temporary may be gone.
QCoro::Task<Stored<std::optional<QString>>> StorageService::readSecret(QString key) {
  auto secret = co_await secrets_.read(key);
  // Two cases leave here: the store failed, or it holds a value. Only a successful read that found
  // nothing goes on to the preference file.
  if (!secret || *secret) co_return secret;
  // A value an earlier version kept in the preference file moves to the
  // secret store: written there first, then removed from the file.
  const std::optional<QString> legacy = text(key.toLatin1().constData());
  if (!legacy) co_return secret;
  // When this write fails, the error is returned before the removal, so the value stays in the
  // preferences and the next read tries the move again.
  if (auto written = co_await secrets_.write(key, *legacy); !written) co_return std::unexpected(written.error());
  preferences_.remove(key.toStdString());
  co_return legacy;
}

QCoro::Task<Stored<std::optional<QString>>> StorageService::getAuthData() { return readSecret(q(kAuthData)); }
QCoro::Task<Stored<std::optional<QString>>> StorageService::getToken() { return readSecret(q(kToken)); }
bool StorageService::getIsAdmin() const { return flag(kIsAdmin); }
bool StorageService::getAutoLogin() const { return flag(kAutoLogin); }
bool StorageService::getRememberPassword() const { return flag(kRememberPassword); }
std::optional<QString> StorageService::getSavedEmail() const { return text(kEmail); }

QCoro::Task<Stored<std::optional<QString>>> StorageService::getSavedPassword() {
  // With remembering off the secret store is not asked at all, so a password still stored there is
  // neither returned nor moved.
  if (!getRememberPassword()) co_return std::optional<QString>();
  co_return co_await readSecret(q(kPassword));
}

QCoro::Task<Stored<SavedLoginState>> StorageService::getSavedLoginState() {
  auto password = co_await getSavedPassword();
  if (!password) co_return std::unexpected(password.error());
  // Removes whitespace inside the text as well as at its ends: a stored "p w\t1" is returned as
  // "pw1". The stored value keeps its original form.
  if (*password) (*password)->remove(QRegularExpression(QStringLiteral("\\s")));
  co_return SavedLoginState{getAutoLogin(), getSavedEmail(), *password, getRememberPassword()};
}

QCoro::Task<Stored<void>> StorageService::saveLoginCredentials(QString authData, bool isAdmin, QString token) {
  // The previous value has to be read before it is overwritten, since it is what tells a new
  // account from a renewed sign-in. A failed read ends the method with nothing changed.
  auto stored = co_await getAuthData();
  if (!stored) co_return std::unexpected(stored.error());
  if (*stored && **stored != authData) clearCachedUserSubscribe();
  // The writes run in order and stop at the first failure. If the token write fails, the new
  // authorisation value is already stored and the admin flag still has its former value.
  if (auto r = co_await secrets_.write(q(kAuthData), authData); !r) co_return r;
  if (auto r = co_await secrets_.write(q(kToken), token); !r) co_return r;
  preferences_.setValue(kIsAdmin, isAdmin);
  co_return Stored<void>();
}

QCoro::Task<Stored<void>> StorageService::saveEmailPassword(bool autoLogin, QString email,
                                                            std::optional<QString> password, bool rememberPassword) {
  preferences_.setValue(kEmail, email.toStdString());
  preferences_.setValue(kAutoLogin, autoLogin);
  preferences_.setValue(kRememberPassword, rememberPassword);
  // Remembering without a password falls through to the removal below, so an older password does
  // not stay paired with the new email.
  if (rememberPassword && password) co_return co_await secrets_.write(q(kPassword), *password);
  // The preference copy goes too; otherwise readSecret could move it back into the secret store
  // later.
  preferences_.remove(kPassword);
  co_return co_await secrets_.remove(q(kPassword));
}

QCoro::Task<Stored<void>> StorageService::clearLoginCredentials() {
  // Neither result is checked yet: a failure on the first secret must not keep the second one or
  // the preferences from being cleared. The error is reported at the end.
  const auto auth = co_await secrets_.remove(q(kAuthData));
  const auto token = co_await secrets_.remove(q(kToken));
  for (const char* key : {kAuthData, kToken, kIsAdmin, kBoundSubscribeUrl, kBoundProfileId, kCachedUserSubscribe}) {
    preferences_.remove(key);
  }
  co_return firstError({auth, token});
}

QCoro::Task<Stored<void>> StorageService::clearSessionCredentials() {
  const auto auth = co_await secrets_.remove(q(kAuthData));
  const auto token = co_await secrets_.remove(q(kToken));
  // Differs from the sign-out list by leaving out the bound subscription address and profile id,
  // so the same profile is still bound after the next sign-in.
  for (const char* key : {kAuthData, kToken, kIsAdmin, kCachedUserSubscribe}) preferences_.remove(key);
  co_return firstError({auth, token});
}

std::optional<QString> StorageService::getBoundSubscribeUrl() const { return text(kBoundSubscribeUrl); }
bool StorageService::saveBoundSubscribeUrl(const QString& url) {
  return preferences_.setValue(kBoundSubscribeUrl, url.toStdString());
}
std::optional<QString> StorageService::getBoundProfileId() const { return text(kBoundProfileId); }
bool StorageService::saveBoundProfileId(const QString& id) {
  return preferences_.setValue(kBoundProfileId, id.toStdString());
}
bool StorageService::clearBoundProfileId() { return preferences_.remove(kBoundProfileId); }

QString StorageService::normalizeScopeKeyForCache(const std::optional<QString>& scopeKey) {
  const QString key = scopeKey.value_or(QString()).trimmed();
  if (key.isEmpty()) return {};
  // A key holding a bar, or starting with a lower-case dns: prefix, is not treated as an address
  // and is just lower-cased.
  if (key.contains('|') || key.startsWith(QStringLiteral("dns:"))) return key.toLower();
  const QUrl url(key.contains(QStringLiteral("://")) ? key : QStringLiteral("https://") + key);
  if (url.isValid() && !url.host().isEmpty()) {
    const QString scheme = url.scheme().toLower();
    const int defaultPort = scheme == "https" ? 443 : scheme == "http" ? 80 : -1;
    QString out = scheme + QStringLiteral("://") + url.host().toLower();
    if (url.port() >= 0 && url.port() != defaultPort) out += ':' + QString::number(url.port());
    return out;
  }
  // Reached when the key does not form a valid address. DNS:A.example.com misses the
  // case-sensitive prefix test above, fails as an address because its port is no number, and ends
  // here as dns:a.example.com.
  return key.toLower();
}

QString StorageService::authHash(const QString& authData) {
  // Trimming makes " A " and "A" the same account. Stored records hold this value, so another
  // algorithm or format would stop them from matching.
  return QString::fromLatin1(QCryptographicHash::hash(authData.trimmed().toUtf8(), QCryptographicHash::Md5).toHex());
}

namespace {

// Joins the normalised key and the account hash with a bar. An empty result means that one of the
// two parts is missing, and callers test for that.
QString cacheScope(const QString& authData, const std::optional<QString>& scopeKey) {
  const QString key = StorageService::normalizeScopeKeyForCache(scopeKey);
  if (authData.trimmed().isEmpty() || key.isEmpty()) return {};
  return key + '|' + StorageService::authHash(authData);
}

}  // namespace

bool StorageService::saveCachedUserSubscribe(const UserSubscribe& subscribe, const QString& authData,
                                             const std::optional<QString>& scopeKey) {
  const QString scope = cacheScope(authData, scopeKey);
  if (scope.isEmpty()) return false;
  Json record = Json::object();
  record["scope"] = scope.toStdString();
  record["auth_hash"] = authHash(authData).toStdString();
  record["saved_at"] = savedAtNow().toStdString();
  record["subscribe"] = subscribe.toJson();
  return preferences_.setValue(kCachedUserSubscribe, record.dump());
}

std::optional<UserSubscribe> StorageService::getCachedUserSubscribe(const QString& authData,
                                                                    const std::optional<QString>& scopeKey) {
  const QString scope = cacheScope(authData, scopeKey);
  // A blank authorisation value stops the lookup. A missing scope key alone does not, since the
  // record can still match through the hash.
  if (scope.isEmpty() && authData.trimmed().isEmpty()) return std::nullopt;
  const std::optional<QString> stored = text(kCachedUserSubscribe);
  if (!stored || stored->isEmpty()) return std::nullopt;
  try {
    const Json record = parseJsonBounded(stored->toStdString());
    // Thrown to reach the handler at the end of this method, which deletes the record. Valid JSON
    // that is no object returns none on the next line and is left in place.
    if (record.is_discarded()) throw FormatError("not JSON");
    if (!record.is_object()) return std::nullopt;
    // The comparison is strict, so a record exactly 30 days old is still used. A record without a
    // readable time has no age limit.
    if (auto savedAt = readSavedAt(record); savedAt && savedAt->secsTo(now_()) > kSubscribeCacheMaxAgeSeconds) {
      return std::nullopt;
    }
    const std::string hash = authHash(authData).toStdString();
    const std::string recordScope = optionalText(record, "scope").value_or("");
    // The account decides, not the host: a record saved for one API host answers for another when
    // the hash is equal. The suffix test lets a record without auth_hash match through the end of
    // its scope.
    const bool matches = optionalText(record, "auth_hash") == hash || recordScope.ends_with("|" + hash) ||
                         (!scope.isEmpty() && recordScope == scope.toStdString());
    if (!matches) return std::nullopt;
    auto subscribe = record.find("subscribe");
    if (subscribe == record.end() || !subscribe->is_object()) return std::nullopt;
    return UserSubscribe::fromJson(*subscribe);
  } catch (const std::exception&) {
    // Covers text that is no JSON, members of the wrong type and a subscription that fromJson
    // rejects by throwing. Deleting the record means the next call does not meet the same damage.
    clearCachedUserSubscribe();
    return std::nullopt;
  }
}

bool StorageService::clearCachedUserSubscribe() { return preferences_.remove(kCachedUserSubscribe); }

bool StorageService::saveCachedAppConfig(const Json& config) {
  Json record = Json::object();
  record["saved_at"] = savedAtNow().toStdString();
  record["config"] = config;
  return preferences_.setValue(kCachedAppConfig, record.dump());
}

std::optional<CachedAppConfig> StorageService::getCachedAppConfigEntry() {
  const std::optional<QString> stored = text(kCachedAppConfig);
  if (!stored || stored->isEmpty()) return std::nullopt;
  const Json record = parseJsonBounded(stored->toStdString());
  if (record.is_discarded()) {
    preferences_.remove(kCachedAppConfig);
    return std::nullopt;
  }
  if (!record.is_object()) return std::nullopt;
  auto config = record.find("config");
  // A record with an object under config is the current form. Otherwise the whole record is taken
  // as the configuration, without a save time, which is how the older form was stored.
  if (config != record.end() && config->is_object()) return CachedAppConfig{*config, readSavedAt(record)};
  return CachedAppConfig{record, std::nullopt};
}

}  // namespace norvane::panel
