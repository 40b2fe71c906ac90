/*
 * Adapts two sides to each other: the panel client's calls become provider reads and writes or
 * calls on the controller and its profile operations, and the panel's configuration and storage
 * become a set of hooks for the profile and settings operations. The hooks hold the notifier and
 * the storage by reference and read them at each call, so both must outlive the link and nothing
 * is cached here.
 */
#include "app/controller/panel_link.h"

#include <QFile>

#include "app/common/app_error.h"
#include "app/controller/app_controller.h"
#include "app/models/app_path.h"
#include "app/operations/profile_operations.h"
#include "app/panel/config_notifier.h"
#include "app/panel/storage_service.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/config_notifiers.h"

namespace norvane {

ProfileOperations& ControllerPanelProfiles::operations() const { return controller_.profileOperations(); }

std::vector<Profile> ControllerPanelProfiles::profiles() const { return container_.read(profilesProvider()); }

std::optional<std::string> ControllerPanelProfiles::currentProfileId() const {
  return container_.read(currentProfileIdProvider());
}

void ControllerPanelProfiles::setCurrentProfileId(const std::string& id) {
  container_.set(currentProfileIdProvider(), std::optional<std::string>(id));
}

QCoro::Task<> ControllerPanelProfiles::addProfileFormURL(QString url) {
  co_await operations().addProfileFormURL(url, true);
}

void ControllerPanelProfiles::setProfile(Profile profile) { operations().setProfile(std::move(profile)); }

QCoro::Task<Outcome<void>> ControllerPanelProfiles::updateProfile(Profile profile) {
  // The binder stores the profile it downloads (a new link included) before
  // the download starts, so only what the download finds goes onto it.
  auto updated = co_await operations().updateProfile(std::move(profile), ProfileOperations::UpdateKind::sync);
  co_return updated;
}

void ControllerPanelProfiles::deleteProfile(std::string id) { operations().deleteProfile(std::move(id)); }

void ControllerPanelProfiles::applyProfileDebounce(bool silence) { operations().applyProfileDebounce(silence); }

// Looks on disk, not in the profile list, so a listed profile whose file has not been written
// gives false.
bool ControllerPanelProfiles::profileFileExists(const std::string& id) const {
  return QFile::exists(paths_.getProfilePath(QString::fromStdString(id)));
}

QCoro::Task<> ControllerPanelProfiles::stopProxy() { co_await controller_.updateStatusAsync(false); }

std::optional<QString> ControllerPanelProfiles::runtimeProxyUrl() const {
  // Without a run time there is no run, and the controller is not asked for an address.
  if (!container_.read(runTimeProvider())) return std::nullopt;
  return controller_.getRuntimeProxyUrl();
}

PanelLink makePanelLink(panel::ConfigNotifier& config, panel::StorageService& storage) {
  PanelLink link;
  link.offlineMode = [&config] { return config.state().offlineMode; };
  link.apiRoute = [&config] {
    const panel::ConfigState& state = config.state();
    ApiRoute route;
    // The live configuration wins and the cached one stands in while there is none. With neither,
    // the campus hosts stay empty and only the active URL can supply an API host.
    const auto source = state.config ? state.config : state.cachedConfig;
    if (source) {
      for (const QString& host : source->campusHosts) route.campusHosts.push_back(host.toStdString());
    }
    route.forceApiProxy = state.apiNeedsProxy;
    // Offline, the route still carries the campus hosts and the proxy flag, but its list of API
    // hosts stays empty.
    if (state.offlineMode) return route;
    QStringList urls;
    // The active URL goes first, so its host leads the list, and the search below drops repeats.
    // With an active URL on host a and configured URLs on hosts b and a, the list becomes a, b. A
    // URL that yields no host is skipped.
    if (state.activeApiUrl) urls << *state.activeApiUrl;
    if (source) urls << source->hosts;
    for (const QString& url : urls) {
      const auto host = panel::SubscribeProfileUtils::extractHost(url);
      if (host && std::find(route.apiHosts.begin(), route.apiHosts.end(), host->toStdString()) == route.apiHosts.end())
        route.apiHosts.push_back(host->toStdString());
    }
    return route;
  };
  link.readBinding = [&storage] {
    ManagedBinding binding;
    // The two halves are filled independently: an id without a URL, or the reverse, is passed on
    // as it is.
    if (const auto id = storage.getBoundProfileId()) binding.boundProfileId = id->toStdString();
    if (const auto url = storage.getBoundSubscribeUrl()) binding.boundUrl = url->toStdString();
    return binding;
  };
  link.clearBoundProfileId = [&storage] { storage.clearBoundProfileId(); };
  // Captures nothing: the decision rests on the profile and the binding passed in, so a caller can
  // read the binding once and test several profiles against it.
  link.shouldSkipManagedPanelProfile = [](const Profile& profile, const ManagedBinding& binding) {
    std::optional<QString> id;
    std::optional<QString> url;
    if (binding.boundProfileId) id = QString::fromStdString(*binding.boundProfileId);
    if (binding.boundUrl) url = QString::fromStdString(*binding.boundUrl);
    return panel::ManagedPanelProfileBinder::shouldSkipManagedPanelProfile(profile, id, url);
  };
  return link;
}

}  // namespace norvane
