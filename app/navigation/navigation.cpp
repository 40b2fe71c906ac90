/*
 * Builds the fixed list of nine pages from the switches in NavigationInputs. A switch does not add
 * or remove a page; it decides whether the page's modes are filled or left empty, so list
 * positions stay the same.
 */
#include "app/navigation/navigation.h"

namespace norvane {

Navigation& Navigation::instance() {
  // Created on the first call and then shared; the language makes that first creation thread-safe.
  static Navigation navigation;
  return navigation;
}

std::vector<NavigationItem> Navigation::getItems(const NavigationInputs& in) const {
  using M = NavigationItemMode;
  // Keeps a switched-off page in its place: without openLogs, logs is still the eighth item but
  // has no modes.
  const auto when = [](bool on, std::vector<M> modes) { return on ? modes : std::vector<M>{}; };
  return {
      {"dashboard", PageLabel::dashboard, std::nullopt, false, {M::mobile, M::desktop}},
      {"shopping_bag", PageLabel::shop, std::nullopt, true, {M::desktop, M::mobile}},
      {"article", PageLabel::proxies, std::nullopt, true,
       when(in.hasProxies && in.openProxies, {M::mobile, M::desktop})},
      {"folder", PageLabel::profiles, std::nullopt, true, when(in.openProfiles, {M::mobile, M::desktop})},
      {"timeline", PageLabel::requests, "requestsDesc", true, when(in.openRequests, {M::desktop, M::more})},
      {"ballot", PageLabel::connections, "connectionsDesc", true, when(in.openConnections, {M::desktop, M::more})},
      {"storage", PageLabel::resources, "resourcesDesc", true, {M::more}},
      {"bug_report", PageLabel::logs, "logsDesc", true, when(in.openLogs, {M::desktop, M::more})},
      {"account_circle", PageLabel::account, std::nullopt, true, {M::desktop, M::mobile}},
  };
}

}  // namespace norvane
