/*
 * Tells whether a VPN is among network links. One function applies the rule to a given list
 * without touching the system; the other turns the machine's interfaces into such a list and
 * passes it on, so the rule can be tested with made-up links.
 */
#include "app/operations/network_kinds.h"

#include <array>

namespace norvane {

bool includesVpn(const std::vector<InterfaceSeen>& interfaces) {
  static const std::array<QLatin1String, 6> tunnelNames = {QLatin1String("tun"), QLatin1String("tap"),
                                                           QLatin1String("wg"),  QLatin1String("utun"),
                                                           QLatin1String("ppp"), QLatin1String("ipsec")};
  for (const InterfaceSeen& link : interfaces) {
    if (!link.up) continue;
    if (link.type == QNetworkInterface::Ppp || link.type == QNetworkInterface::Virtual) return true;
    // A case-sensitive prefix match, so numbered devices count: "wg0" matches "wg".
    for (const QLatin1String& prefix : tunnelNames)
      if (link.name.startsWith(prefix)) return true;
  }
  return false;
}

bool connectivityIncludesVpn() {
  std::vector<InterfaceSeen> seen;
  for (const QNetworkInterface& link : QNetworkInterface::allInterfaces()) {
    if (link.type() == QNetworkInterface::Loopback) continue;
    // An interface that is enabled but not running counts as down.
    const bool up =
        link.flags().testFlag(QNetworkInterface::IsUp) && link.flags().testFlag(QNetworkInterface::IsRunning);
    seen.push_back({link.name(), up, link.type()});
  }
  return includesVpn(seen);
}

}  // namespace norvane
