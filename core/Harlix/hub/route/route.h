// The HTTP control interface: up to three servers (TCP, TLS and a unix
// socket) that serve the same router. The command channel and the
// configuration application (re)create them.
#pragma once

#include <string>
#include <vector>

namespace harlix::hub::route {

// The settings of the interface.
struct Config {
  std::string Addr;      // `external-controller`
  std::string TLSAddr;   // `external-controller-tls`
  std::string UnixAddr;  // `external-controller-unix`
  std::string PipeAddr;  // `external-controller-pipe` (Windows only; unused)
  std::string Secret;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string DohServer;
  bool IsDebug = false;
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

// Stops what the three server slots hold and starts the servers `cfg`
// names; start-up failures are logged, never returned.
void ReCreateServer(const Config& cfg);

// The bound addresses of the running servers ("" when a slot is empty):
// for tests and logs.
std::string TCPAddress();
std::string TLSAddress();

}  // namespace harlix::hub::route
