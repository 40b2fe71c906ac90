// The account's subscription as one app profile, the managed profile: its
// URL is the panel's subscription link asking for this client's format. The
// binder finds that profile among the user's profiles (or creates it), keeps
// its URL current, downloads it again when asked, removes older profiles of
// the same panel's subscription and remembers the binding (bound URL and
// profile id) in the session storage. The URL rules are shared with the bulk
// profile updates.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/common/app_error.h"
#include "app/models/profile.h"
#include "app/panel/panel_records.h"

namespace norvane::panel {

class ConfigNotifier;
class StorageService;

// What the panel client needs of the app's profiles and of its run.
class PanelProfileHost {
 public:
  virtual ~PanelProfileHost() = default;
  virtual std::vector<Profile> profiles() const = 0;
  virtual std::optional<std::string> currentProfileId() const = 0;
  virtual void setCurrentProfileId(const std::string& id) = 0;
  // Downloads the URL and adds it as a new profile without showing the
  // profiles page; reports its own failures.
  virtual QCoro::Task<> addProfileFormURL(QString url) = 0;
  // Replaces the profile with the same id.
  virtual void setProfile(Profile profile) = 0;
  // Downloads the profile again (the current one is applied again).
  virtual QCoro::Task<Outcome<void>> updateProfile(Profile profile) = 0;
  virtual void deleteProfile(std::string id) = 0;
  virtual void applyProfileDebounce(bool silence) = 0;
  // Whether the profile's file exists.
  virtual bool profileFileExists(const std::string& id) const = 0;
  // Stops the app's proxy run.
  virtual QCoro::Task<> stopProxy() = 0;
  // "socks5://127.0.0.1:<port>" while the app's proxy runs, else none.
  virtual std::optional<QString> runtimeProxyUrl() const = 0;
};

// The URL rules of panel subscriptions.
struct SubscribeProfileUtils {
  // Both compare forms exist and are equal.
  static bool isSameUrl(const QString& a, const QString& b);
  // Host in lower case, the port unless it is the scheme's default, the path
  // without one trailing "/", and "?" with the query; scheme and fragment
  // left out. Without a host: the text without one trailing "/".
  static std::optional<QString> normalizeUrlForCompare(const QString& url);
  // As the compare form without the query; none without a host.
  static std::optional<QString> normalizeUrlEndpoint(const QString& url);
  // A URL on one of `allowedHosts` (any host when none are given) whose path
  // contains "subscribe" or is a short link "/s/<one segment>".
  static bool isLikelyManagedPanelSubscribeUrl(const QString& url, const QStringList& allowedHosts = {});
  // The link with "flag=harlix" (in the old flag's place) and, when
  // `preferEncrypt`, "enc=zph2"; a link without a host trimmed and
  // unchanged; none for a missing or blank link.
  static std::optional<QString> ensureHarlixFlag(const std::optional<QString>& url, bool preferEncrypt);
  // The lower-case host of a URL ("https://" assumed without a scheme).
  static std::optional<QString> extractHost(const QString& url);
};

class ManagedPanelProfileBinder {
 public:
  using ErrorSink = std::function<void(std::optional<QString>)>;
  ManagedPanelProfileBinder(ConfigNotifier& config, StorageService& storage, PanelProfileHost& host,
                            ErrorSink onSubscribeUpdateError);

  // Finds (or, with `allowCreate`, creates) the managed profile, brings its
  // URL up to date and, with `refreshProfile`, downloads it again.
  QCoro::Task<std::optional<Profile>> syncBoundSubscribeProfile(bool refreshProfile, UserSubscribe subscribe,
                                                                bool allowCreate = false);
  // Makes the profile current and applies it, debounced and silently.
  void activateProfile(const Profile& profile);

  // Whether a bulk or automatic update leaves the profile out: a panel
  // subscription other than the bound one, when something is bound.
  static bool shouldSkipManagedPanelProfile(const Profile& profile, const std::optional<QString>& boundProfileId,
                                            const std::optional<QString>& boundUrl);

 private:
  // The subscription's managed URL; none (reported) without a link.
  std::optional<QString> managedUrl(const UserSubscribe& subscribe) const;
  static std::optional<Profile> findByUrl(const std::vector<Profile>& profiles, const std::optional<QString>& url);
  // By the managed URL, the bound URL, the bound id, else the one profile
  // (or the current one) on the same endpoint.
  std::optional<Profile> findProfile(const std::vector<Profile>& profiles, const QString& url) const;
  QCoro::Task<Profile> syncExisting(Profile found, QString url, bool refreshProfile);
  // A failed download is reported with `name` and clears the busy mark.
  QCoro::Task<> download(Profile profile, QString name);
  // Deletes the other panel subscriptions of the panel's hosts.
  void removeStale(const std::string& keptId, const QString& url);
  QStringList panelHosts(const QString& url) const;

  ConfigNotifier& config_;
  StorageService& storage_;
  PanelProfileHost& host_;
  ErrorSink onError_;
};

}  // namespace norvane::panel
