/*
 * Decides where the support page may navigate, which progress value is shown and how a load error
 * is classed. The functions keep no state and touch no view: they map a report to an answer, and
 * acting on it is left to the caller.
 */
#include "app/panel/support_web_view.h"

#include <algorithm>
#include <array>

namespace norvane::panel {

namespace {

// Compares exactly, so the scheme must already be in lower case.
bool isWebScheme(const QString& scheme) { return scheme == QLatin1String("http") || scheme == QLatin1String("https"); }

bool sameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme().toLower() == b.scheme().toLower() && a.host().toLower() == b.host().toLower() &&
         a.port(a.scheme().toLower() == QLatin1String("http") ? 80 : 443) ==
             b.port(b.scheme().toLower() == QLatin1String("http") ? 80 : 443);
}

}  // namespace

SupportNavigationDecision decideSupportNavigation(const QUrl& chatLink, const SupportNavigationRequest& request) {
  // The order of the tests matters: a request for a new window must get past this line even from a
  // sub-frame, since no later branch lets one into the view.
  if (!request.mainFrame && !request.newWindow) return {.allowInView = true};
  const QUrl& url = request.url;
  if (!url.isValid()) return {.allowInView = !request.newWindow};
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("about") && url.toString().toLower() == QLatin1String("about:blank"))
    return {.allowInView = !request.newWindow};
  // A new window is excluded even for the chat's own origin, so a tapped link of that kind opens
  // outside.
  if (!request.newWindow && isWebScheme(scheme) && sameOrigin(url, chatLink)) return {.allowInView = true};
  // Another site or scheme: the chat page alone cannot take the view (or
  // the system) there; the user's tap opens it outside the app.
  return {.allowInView = false, .openOutside = request.userTapped};
}

int normalizeSupportProgress(int progress) {
  const int clamped = std::clamp(progress, 0, 100);
  if (clamped == 0 || clamped == 100) return clamped;
  // Adding 2 before the integer division rounds to the nearest step: 2 gives 0, 3 gives 5, 97
  // gives 95 and 98 gives 100. The ends can therefore be reached before the engine reports them.
  return std::clamp((clamped + 2) / 5 * 5, 0, 100);
}

SupportErrorCategory mapSupportError(const QString& raw) {
  const QString text = raw.trimmed().toLower();
  if (text.isEmpty()) return SupportErrorCategory::loadFailed;
  // Matched anywhere in the lower-cased text, so entries must be lower case. Short ones reach far:
  // "host" also matches "localhost".
  static constexpr std::array<const char*, 16> kNetworkFragments = {"timeout",
                                                                    "timed out",
                                                                    "unreachable",
                                                                    "cannot connect",
                                                                    "host",
                                                                    "dns",
                                                                    "internet",
                                                                    "network",
                                                                    "connection",
                                                                    "reset",
                                                                    "disconnected",
                                                                    "name not resolved",
                                                                    "err_name_not_resolved",
                                                                    "err_internet_disconnected",
                                                                    "err_connection",
                                                                    "net::err"};
  for (const char* fragment : kNetworkFragments)
    if (text.contains(QLatin1String(fragment))) return SupportErrorCategory::network;
  return SupportErrorCategory::loadFailed;
}

}  // namespace norvane::panel
