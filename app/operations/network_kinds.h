// Whether the machine's connectivity includes a VPN: a change of
// connectivity with a VPN among the links closes no connection (the VPN,
// ours or another, keeps them going), one without closes and resets them.
#pragma once

#include <QNetworkInterface>
#include <QString>
#include <vector>

namespace norvane {

// One network interface as the check sees it.
struct InterfaceSeen {
  QString name;
  bool up = false;
  QNetworkInterface::InterfaceType type = QNetworkInterface::Unknown;
};

// A VPN link among `interfaces`: one that is up and is a tunnel (the
// system's point-to-point or virtual kinds, or a tun, tap, WireGuard or
// utun device by its name).
bool includesVpn(const std::vector<InterfaceSeen>& interfaces);
// The same over the machine's interfaces now.
bool connectivityIncludesVpn();

}  // namespace norvane
