// Which sets of links count as connectivity with a VPN.
#include "app/operations/network_kinds.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

// The rows separate the two grounds for a VPN: "tun0" and "wg0" have an unknown type and count by
// name alone, while "vpn-office" matches no prefix and counts by its type alone.
TEST(NetworkKinds, AVpnAmongTheLinksThatAreUp) {
  using Type = QNetworkInterface::InterfaceType;
  // Neither link counts by name or type, so a true row owes its result to the link added to it.
  const InterfaceSeen wire{QStringLiteral("eth0"), true, Type::Ethernet};
  const InterfaceSeen wifi{QStringLiteral("wlan0"), true, Type::Wifi};
  const struct {
    const char* what;
    std::vector<InterfaceSeen> links;
    bool vpn;
  } cases[] = {
      {"none", {}, false},
      {"a wire and a wireless link", {wire, wifi}, false},
      {"a tun device", {wire, {QStringLiteral("tun0"), true, Type::Unknown}}, true},
      {"WireGuard", {wire, {QStringLiteral("wg0"), true, Type::Unknown}}, true},
      {"a point-to-point link", {wire, {QStringLiteral("vpn-office"), true, Type::Ppp}}, true},
      {"a virtual link", {{QStringLiteral("utun3"), true, Type::Virtual}}, true},
      // A tunnel that is down carries nothing.
      {"a tun device that is down", {wire, {QStringLiteral("tun0"), false, Type::Virtual}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(includesVpn(c.links), c.vpn) << c.what;
}

}  // namespace
}  // namespace norvane
