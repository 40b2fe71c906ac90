// The namespaces of the TUN tests: the test process moves into a fresh
// client namespace, and a router namespace behind a veth pair serves nginx
// (answering with the client address it saw), dnsmasq (nginx.test) and a
// UDP echo. Everything is removed again when the program ends.
#pragma once

#include <string>

namespace harlix::e2e {

inline constexpr char kClientIp[] = "10.203.0.2";
inline constexpr char kRouterIp[] = "10.203.0.1";
inline constexpr char kClientIf[] = "hxtun-c";
// The veth's IPv6 addresses; the TUN tests give the device none.
inline constexpr char kClientIp6[] = "fd03::2";
inline constexpr char kRouterIp6[] = "fd03::1";
inline constexpr std::uint16_t kUdpEchoPort = 7007;
inline constexpr std::uint16_t kTcpEchoPort = 7008;
// Two UDP servers that answer each datagram with the address and port they
// saw it come from ("10.203.0.2 40000").
inline constexpr std::uint16_t kUdpWhoPort = 7010;
inline constexpr std::uint16_t kUdpOtherWhoPort = 7011;

// Why the namespace tests cannot run; empty when they can.
const std::string& NamespaceSkipReason();
// The folder the router's programs keep their files in.
const std::string& RouterDir();
bool Shell(const std::string& cmd);
// Runs `cmd` with sh inside the router namespace.
bool RouterShell(const std::string& cmd);

}  // namespace harlix::e2e
