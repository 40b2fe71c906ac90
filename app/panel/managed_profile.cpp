/*
 * Keeps one of the app's profiles in step with the panel's subscription link and holds the rules
 * by which such links are compared. A sync builds the managed URL, searches the host's profiles
 * for it, and then updates the match or, if allowed, has the host add a new profile. Profiles live
 * in the host and the binding in the storage, so the binder carries nothing over between calls.
 * After a download the profiles are read from the host again, since waiting lets them change.
 * Stale profiles go last, once the one to keep is settled.
 */
#include "app/panel/managed_profile.h"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include "app/panel/config_notifier.h"
#include "app/panel/panel_http.h"
#include "app/panel/storage_service.h"

namespace norvane::panel {
namespace {

// The URL when it parses with a host.
std::optional<QUrl> withHost(const QString& text) {
  // Strict mode rejects malformed text instead of repairing it. Text such as "no-host/" parses as
  // a relative path without a host, so it gives none as well.
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  return url;
}

QString pathForm(const QUrl& url) {
  QString path = url.path(QUrl::FullyEncoded);
  // The size check keeps a bare "/" as it is; "/s/abc/" becomes "/s/abc".
  if (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
  return path;
}

QString hostAndPort(const QUrl& url) {
  QString out = url.host().toLower();
  // QUrl gives -1 when no port is named, hence the test for port > 0. With 443 an https URL loses
  // the port, while an http URL keeps ":443".
  const int port = url.port();
  const QString scheme = url.scheme().toLower();
  const bool isDefault =
      (scheme == QLatin1String("http") && port == 80) || (scheme == QLatin1String("https") && port == 443);
  if (port > 0 && !isDefault) out += QLatin1Char(':') + QString::number(port);
  return out;
}

std::optional<QString> hostForCompare(const std::optional<QString>& text) {
  if (!text || text->trimmed().isEmpty()) return std::nullopt;
  const QString trimmed = text->trimmed();
  const QString full = trimmed.contains(QLatin1String("://")) ? trimmed : QStringLiteral("https://") + trimmed;
  const QUrl url(full);
  if (url.isValid() && !url.host().isEmpty()) return url.host().toLower();
  return trimmed.toLower();
}

std::shared_ptr<const AppConfig> configOf(const ConfigState& state) {
  return state.config ? state.config : state.cachedConfig;
}

}  // namespace

std::optional<QString> SubscribeProfileUtils::normalizeUrlForCompare(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  const auto url = withHost(trimmed);
  if (!url) {
    QString out = trimmed;
    if (out.endsWith(QLatin1Char('/'))) out.chop(1);
    return out;
  }
  QString out = hostAndPort(*url) + pathForm(*url);
  // The query counts as written: "a=1&b=2" and "b=2&a=1" differ, and so do links with different
  // tokens.
  const QString query = url->query(QUrl::FullyEncoded);
  if (!query.isEmpty()) out += QLatin1Char('?') + query;
  return out;
}

std::optional<QString> SubscribeProfileUtils::normalizeUrlEndpoint(const QString& text) {
  const auto url = withHost(text);
  if (!url) return std::nullopt;
  return hostAndPort(*url) + pathForm(*url);
}

// Two blank texts are not the same URL, because both forms are none.
bool SubscribeProfileUtils::isSameUrl(const QString& a, const QString& b) {
  const auto left = normalizeUrlForCompare(a);
  const auto right = normalizeUrlForCompare(b);
  return left && right && *left == *right;
}

bool SubscribeProfileUtils::isLikelyManagedPanelSubscribeUrl(const QString& text, const QStringList& allowedHosts) {
  const auto url = withHost(text);
  if (!url) return false;
  QStringList hosts;
  // Blank entries drop out here. If nothing is left, the host test below is passed over and any
  // host will do.
  for (const QString& host : allowedHosts) {
    if (const auto form = hostForCompare(host)) hosts << *form;
  }
  if (!hosts.isEmpty() && !hosts.contains(*hostForCompare(text.trimmed()))) return false;
  // Lower case lets "/Subscribe" count, and the dropped slash lets "/s/abc/" pass as a short link;
  // "/s/abc/def" has one segment too many.
  const QString path = pathForm(*url).toLower();
  static const QRegularExpression shortLink(QStringLiteral("^/s/[^/]+$"));
  return path.contains(QLatin1String("subscribe")) || shortLink.match(path).hasMatch();
}

std::optional<QString> SubscribeProfileUtils::ensureHarlixFlag(const std::optional<QString>& text, bool preferEncrypt) {
  if (!text || text->trimmed().isEmpty()) return std::nullopt;
  const QString trimmed = text->trimmed();
  auto url = withHost(trimmed);
  if (!url) return trimmed;
  // One value a name: the place of its first occurrence, the last value.
  QList<QPair<QString, QString>> items;
  // Overwrites in place or appends, so "token=a&x=1&token=b" ends as "token=b&x=1", with a new
  // flag after it.
  const auto put = [&items](const QString& name, const QString& value) {
    auto same = std::find_if(items.begin(), items.end(), [&](const auto& item) { return item.first == name; });
    if (same == items.end()) {
      items.append(qMakePair(name, value));
    } else {
      same->second = value;
    }
  };
  for (const auto& [name, value] : QUrlQuery(*url).queryItems(QUrl::FullyDecoded)) put(name, value);
  put(QStringLiteral("flag"), QStringLiteral("harlix"));
  if (preferEncrypt) put(QStringLiteral("enc"), QStringLiteral("zph2"));
  QUrlQuery query;
  query.setQueryItems(items);
  url->setQuery(query);
  return url->toString(QUrl::FullyEncoded);
}

// Text without a usable host gives none here, whereas hostForCompare falls back to the text
// itself.
std::optional<QString> SubscribeProfileUtils::extractHost(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  const QUrl url(trimmed.contains(QLatin1String("://")) ? trimmed : QStringLiteral("https://") + trimmed);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  return url.host().toLower();
}

// The references are not owned: config, storage and host must outlive the binder, and the binder
// must outlive a sync in progress. The sink is called without a check, so it has to be callable.
ManagedPanelProfileBinder::ManagedPanelProfileBinder(ConfigNotifier& config, StorageService& storage,
                                                     PanelProfileHost& host, ErrorSink onSubscribeUpdateError)
    : config_(config), storage_(storage), host_(host), onError_(std::move(onSubscribeUpdateError)) {}

std::optional<QString> ManagedPanelProfileBinder::managedUrl(const UserSubscribe& subscribe) const {
  const auto config = configOf(config_.state());
  std::optional<QString> link;
  if (subscribe.subscribeUrl) link = QString::fromStdString(*subscribe.subscribeUrl);
  auto url = SubscribeProfileUtils::ensureHarlixFlag(link, config && config->preferEncrypt);
  if (!url || url->isEmpty()) {
    onError_(QStringLiteral("panelSubscribeUrlMissing"));
    return std::nullopt;
  }
  return url;
}

std::optional<Profile> ManagedPanelProfileBinder::findByUrl(const std::vector<Profile>& profiles,
                                                            const std::optional<QString>& url) {
  if (!url || url->trimmed().isEmpty()) return std::nullopt;
  for (const Profile& profile : profiles) {
    if (!profile.url.empty() && SubscribeProfileUtils::isSameUrl(QString::fromStdString(profile.url), *url))
      return profile;
  }
  return std::nullopt;
}

// Goes from the surest match to the loosest. If the link changes from token=old to token=new, the
// stored URL or id still leads to the profile; failing those, the endpoint can, because it leaves
// the query out.
std::optional<Profile> ManagedPanelProfileBinder::findProfile(const std::vector<Profile>& profiles,
                                                              const QString& url) const {
  if (auto found = findByUrl(profiles, url)) return found;
  if (auto found = findByUrl(profiles, storage_.getBoundSubscribeUrl())) return found;
  const auto boundId = storage_.getBoundProfileId();
  if (boundId && !boundId->trimmed().isEmpty()) {
    if (auto found = getProfile(profiles, boundId->toStdString())) return found;
  }
  // The likely panel profile: one on the same endpoint, the current one
  // among several.
  const auto endpoint = SubscribeProfileUtils::normalizeUrlEndpoint(url);
  std::vector<Profile> candidates;
  for (const Profile& profile : profiles) {
    if (profile.url.empty() || !endpoint) continue;
    if (SubscribeProfileUtils::normalizeUrlEndpoint(QString::fromStdString(profile.url)) == endpoint)
      candidates.push_back(profile);
  }
  // Among several candidates only being current decides. If none of them is current the match is
  // ambiguous and none is returned, so no profile is rewritten on a guess.
  const auto current = host_.currentProfileId();
  for (const Profile& candidate : candidates) {
    if (current && candidate.id == *current) return candidate;
  }
  if (candidates.size() == 1) return candidates.front();
  return std::nullopt;
}

QCoro::Task<std::optional<Profile>> ManagedPanelProfileBinder::syncBoundSubscribeProfile(bool refreshProfile,
                                                                                         UserSubscribe subscribe,
                                                                                         bool allowCreate) {
  const auto url = managedUrl(subscribe);
  if (!url) co_return std::nullopt;
  // Has to come before the save: findProfile searches for the previously bound URL, and saving
  // first would overwrite it and lose a profile known only by its old link.
  const auto found = findProfile(host_.profiles(), *url);
  storage_.saveBoundSubscribeUrl(*url);
  if (found) {
    const Profile synced = co_await syncExisting(*found, *url, refreshProfile);
    co_return synced;
  }
  if (!allowCreate) co_return std::nullopt;
  co_await host_.addProfileFormURL(*url);
  // addProfileFormURL returns no result, so the new profile is looked up by its URL. If it is not
  // there, the bound id stays as it was.
  const auto created = findByUrl(host_.profiles(), *url);
  if (created) storage_.saveBoundProfileId(QString::fromStdString(created->id));
  co_return created;
}

// A differing URL is written and, on request, downloaded; a matching one is only downloaded on
// request; otherwise the profile is left alone. The parameters are values because the coroutine
// uses them after waiting.
QCoro::Task<Profile> ManagedPanelProfileBinder::syncExisting(Profile found, QString url, bool refreshProfile) {
  const QString name = QString::fromStdString(found.label.value_or(found.id));
  if (!SubscribeProfileUtils::isSameUrl(QString::fromStdString(found.url), url)) {
    Profile changed = found;
    changed.url = url.toStdString();
    // Marks the profile busy before the download starts; without a refresh it clears the mark.
    changed.isUpdating = refreshProfile;
    host_.setProfile(changed);
    if (refreshProfile) co_await download(changed, name);
    found = changed;
  } else if (refreshProfile) {
    Profile updating = found;
    updating.isUpdating = true;
    host_.setProfile(updating);
    co_await download(updating, name);
  }
  // The download works on the host's copy, so that one is read back; the local copy serves if the
  // profile has gone meanwhile.
  Profile result = getProfile(host_.profiles(), found.id).value_or(found);
  storage_.saveBoundProfileId(QString::fromStdString(result.id));
  removeStale(result.id, url);
  co_return result;
}

QCoro::Task<> ManagedPanelProfileBinder::download(Profile profile, QString name) {
  const auto updated = co_await host_.updateProfile(profile);
  if (updated) {
    onError_(std::nullopt);
    co_return;
  }
  // Changes only the busy mark on a fresh copy, so edits made during the wait survive and a
  // profile deleted meanwhile is not written back.
  if (auto now = getProfile(host_.profiles(), profile.id)) {
    now->isUpdating = false;
    host_.setProfile(*now);
  }
  onError_(panelErrorCodeWithArg(QStringLiteral("panelSubscribeProfileUpdateFailed"), name));
}

// The link's own host counts even without a configuration. Repeated hosts do no harm, since the
// list is only searched.
QStringList ManagedPanelProfileBinder::panelHosts(const QString& url) const {
  const ConfigState& state = config_.state();
  QStringList candidates{url};
  if (state.activeApiUrl) candidates << *state.activeApiUrl;
  if (const auto config = configOf(state)) {
    if (const auto primary = config->primaryHost()) candidates << *primary;
    candidates << config->hosts;
  }
  QStringList hosts;
  for (const QString& candidate : candidates) {
    if (const auto host = SubscribeProfileUtils::extractHost(candidate)) hosts << *host;
  }
  return hosts;
}

void ManagedPanelProfileBinder::removeStale(const std::string& keptId, const QString& url) {
  const QStringList hosts = panelHosts(url);
  std::vector<std::string> stale;
  for (const Profile& profile : host_.profiles()) {
    if (profile.url.empty() || profile.id == keptId) continue;
    if (SubscribeProfileUtils::isLikelyManagedPanelSubscribeUrl(QString::fromStdString(profile.url), hosts))
      stale.push_back(profile.id);
  }
  if (stale.empty()) return;
  // Asked before the deletions, because they can change which profile is current.
  const auto current = host_.currentProfileId();
  const bool currentDeleted = current && std::find(stale.begin(), stale.end(), *current) != stale.end();
  for (const std::string& id : stale) host_.deleteProfile(id);
  const auto now = host_.currentProfileId();
  // Moves the selection only if the current profile was deleted, the host has not already chosen
  // the kept one, and the kept one still exists.
  if (currentDeleted && now != keptId && getProfile(host_.profiles(), keptId)) host_.setCurrentProfileId(keptId);
}

void ManagedPanelProfileBinder::activateProfile(const Profile& profile) {
  if (host_.currentProfileId() != profile.id) host_.setCurrentProfileId(profile.id);
  host_.applyProfileDebounce(true);
}

// A bound id decides alone; the bound URL is used only when the id is missing or empty. No hosts
// are passed to the likeness test, so a panel-like link on any host is left out unless it is the
// bound one.
bool ManagedPanelProfileBinder::shouldSkipManagedPanelProfile(const Profile& profile,
                                                              const std::optional<QString>& boundProfileId,
                                                              const std::optional<QString>& boundUrl) {
  if (profile.url.empty()) return false;
  const QString url = QString::fromStdString(profile.url);
  bool isBound = false;
  if (boundProfileId && !boundProfileId->isEmpty()) {
    isBound = profile.id == boundProfileId->toStdString();
  } else if (boundUrl && !boundUrl->isEmpty()) {
    isBound = SubscribeProfileUtils::isSameUrl(url, *boundUrl);
  } else {
    return false;
  }
  return !isBound && SubscribeProfileUtils::isLikelyManagedPanelSubscribeUrl(url);
}

}  // namespace norvane::panel
