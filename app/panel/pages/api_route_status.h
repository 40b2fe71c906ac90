// How the app reaches the panel's API right now, as the sign-in frame and
// the account page show it: still checking, not configured, through a
// proxy, or directly.
#pragma once

#include <QString>
#include <optional>

namespace norvane::panel {

struct ConfigState;

enum class ApiRouteStatusKind { checking, unconfigured, proxy, direct };

struct ApiRouteStatusSnapshot {
  bool loading = false;
  bool hasConfig = false;
  bool hasFallbackProxies = false;
  bool apiNeedsProxy = false;
  std::optional<QString> activeProxyUrl;

  static ApiRouteStatusSnapshot fromConfigState(const ConfigState& state);
  bool operator==(const ApiRouteStatusSnapshot&) const = default;
};

ApiRouteStatusKind resolveApiRouteStatusKind(const ApiRouteStatusSnapshot& snapshot);
// "checking", "unconfigured", "proxy" or "direct".
QString apiRouteStatusWord(ApiRouteStatusKind kind);
// The translated label of the kind.
QString apiRouteStatusLabel(ApiRouteStatusKind kind);

}  // namespace norvane::panel
