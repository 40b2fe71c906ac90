// What the profile, settings and upkeep operations need of the app
// controller (its guarded runner, the core restart, the group refresh …) and
// of the panel client (offline mode, API route, managed binding). The
// controller implements OperationsHost; the panel hooks stay empty until a
// panel session exists, which reads as online, no API hosts, no binding.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/common/app_error.h"
#include "app/models/profile.h"

namespace norvane {

// A step that fails with its text; the empty text is a quiet failure.
using OperationStep = std::function<QCoro::Task<Outcome<void>>()>;

struct SafeRunOptions {
  QString title;  // prefixes the warning line of a failure
  bool silence = true;
  bool needLoading = false;
};

class OperationsHost {
 public:
  virtual ~OperationsHost() = default;
  // Runs `step`; a failure is logged ("<title>===> <error>", warning) and
  // shown (a transient notice when silent, else a message dialog). True
  // when the step succeeded.
  virtual QCoro::Task<bool> safeRun(OperationStep step, SafeRunOptions options) = 0;
  // Shuts the core down, links and initialises a new one and applies the
  // current profile (the core-restart mark set meanwhile).
  virtual QCoro::Task<Outcome<void>> restartCore() = 0;
  // Reads the groups from the core into the state.
  virtual QCoro::Task<Outcome<void>> updateGroups() = 0;
  // Races the panel API hosts through the app's own proxy; not awaited.
  virtual void refreshPanelApiRouteForRuntimeProxy() = 0;
  virtual void addCheckIpNumDebounce() = 0;
  virtual void clearDelay() = 0;
  // Starts or stops the proxy run; not awaited.
  virtual void updateStatus(bool start) = 0;
  // Pops the root navigator to its first page when it can go back.
  virtual void popToFirstPage() = 0;
  // Whether the controller's view still exists (pickers answer late).
  virtual bool isMounted() const = 0;
  virtual void showNotifier(const QString& text) = 0;
  // A message dialog the user closes; not awaited.
  virtual void showMessage(const QString& text) = 0;
  // Whether the run's mixed port really accepts connections now.
  virtual QCoro::Task<bool> listening() = 0;
  // The run cannot go on: it is stopped, the system proxy is turned off and
  // the user is told `reason` in a message dialog; not awaited.
  virtual void runLost(const QString& reason) = 0;
};

// The panel API route an engine set-up needs.
struct ApiRoute {
  std::vector<std::string> campusHosts;
  std::vector<std::string> apiHosts;  // empty in offline mode
  bool forceApiProxy = false;         // the API needs the proxy
};

// The profile bound to the panel account and its subscription URL.
struct ManagedBinding {
  std::optional<std::string> boundProfileId;
  std::optional<std::string> boundUrl;
};

struct PanelLink {
  std::function<bool()> offlineMode;
  std::function<ApiRoute()> apiRoute;
  std::function<ManagedBinding()> readBinding;
  std::function<void()> clearBoundProfileId;
  // A panel-like subscription other than the bound one is left out of passes.
  std::function<bool(const Profile& profile, const ManagedBinding& binding)> shouldSkipManagedPanelProfile;

  bool isOffline() const { return offlineMode && offlineMode(); }
  ApiRoute route() const { return apiRoute ? apiRoute() : ApiRoute{}; }
  ManagedBinding binding() const { return readBinding ? readBinding() : ManagedBinding{}; }
  bool skips(const Profile& profile, const ManagedBinding& binding) const {
    return shouldSkipManagedPanelProfile && shouldSkipManagedPanelProfile(profile, binding);
  }
};

}  // namespace norvane
