/*
 * Reduces the configuration state to a snapshot, derives one of four connection kinds from it
 * alone, and gives each kind a fixed word and a translated label.
 */
#include "app/panel/pages/api_route_status.h"

#include "app/l10n/app_localizations.h"
#include "app/panel/config_notifier.h"

namespace norvane::panel {

ApiRouteStatusSnapshot ApiRouteStatusSnapshot::fromConfigState(const ConfigState& state) {
  // The values are matched to the snapshot's fields by position, so their order must follow the
  // declaration; swapped flags would still compile.
  return {state.isLoading, state.config != nullptr, state.hasFallbackProxies(), state.apiNeedsProxy,
          state.activeProxyUrl};
}

ApiRouteStatusKind resolveApiRouteStatusKind(const ApiRouteStatusSnapshot& snapshot) {
  // A blank proxy address counts as none, so the route is then not shown as proxied.
  const bool viaProxy = snapshot.apiNeedsProxy && !snapshot.activeProxyUrl.value_or(QString()).trimmed().isEmpty();
  // Applies only before a first configuration exists: during a reload, the one already held keeps
  // deciding the status.
  if (!snapshot.hasConfig && snapshot.loading) return ApiRouteStatusKind::checking;
  if (snapshot.hasConfig && snapshot.hasFallbackProxies)
    return viaProxy ? ApiRouteStatusKind::proxy : ApiRouteStatusKind::direct;
  return ApiRouteStatusKind::unconfigured;
}

QString apiRouteStatusWord(ApiRouteStatusKind kind) {
  switch (kind) {
    case ApiRouteStatusKind::checking:
      return QStringLiteral("checking");
    case ApiRouteStatusKind::proxy:
      return QStringLiteral("proxy");
    case ApiRouteStatusKind::direct:
      return QStringLiteral("direct");
    case ApiRouteStatusKind::unconfigured:
      // Leaves the switch for the final return, which also answers for a value outside the listed
      // kinds.
      break;
  }
  return QStringLiteral("unconfigured");
}

QString apiRouteStatusLabel(ApiRouteStatusKind kind) {
  const auto l10n = AppLocalizations::current();
  switch (kind) {
    case ApiRouteStatusKind::checking:
      return l10n->apiConnectionChecking();
    case ApiRouteStatusKind::proxy:
      return l10n->apiConnectionProxy();
    case ApiRouteStatusKind::direct:
      return l10n->apiConnectionDirect();
    case ApiRouteStatusKind::unconfigured:
      break;
  }
  return l10n->apiConnectionUnconfigured();
}

}  // namespace norvane::panel
