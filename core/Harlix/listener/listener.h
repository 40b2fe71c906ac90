// The listener manager: keeps every running inbound listener of the engine
// and brings it in line with an applied configuration, touching only what
// changed. It reports success and failure through the log only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Harlix/constant/tunnel.h"
#include "Harlix/listener/config/tun.h"
#include "Harlix/listener/tuic/server.h"

namespace harlix::listener {

// Each recreation listens on loopback, or with the settings' allow-lan on
// their bind address; it keeps a running kind whose address is unchanged, closes
// it otherwise, and opens it again unless the port is 0.
void ReCreateHTTP(int port, std::shared_ptr<constant::Tunnel> tunnel);
void ReCreateSocks(int port, std::shared_ptr<constant::Tunnel> tunnel);
void ReCreateRedir(int port, std::shared_ptr<constant::Tunnel> tunnel);
void ReCreateTProxy(int port, std::shared_ptr<constant::Tunnel> tunnel);
void ReCreateMixed(int port, std::shared_ptr<constant::Tunnel> tunnel);
// The Shadowsocks slot (`ss-config`: "ss://method:password@host:port"; empty:
// none): an unchanged setting keeps the running server.
void ReCreateShadowSocks(const std::string& settings, std::shared_ptr<constant::Tunnel> tunnel);
// The VMess slot (`vmess-config`): an unchanged record keeps the running server.
void ReCreateVmess(const std::string& settings, std::shared_ptr<constant::Tunnel> tunnel);
// The TUIC slot (`tuic-server`): an unchanged record keeps the running server.
void ReCreateTuic(const tuic::TuicServer& settings, std::shared_ptr<constant::Tunnel> tunnel);

// The TUN slot (top-level `tun`): settings equal after sorting keep the
// running TUN (its hooks re-installed), others close it and, when enabled,
// open a new one.
void ReCreateTun(config::Tun tun, std::shared_ptr<constant::Tunnel> tunnel);
// The running TUN's settings, else those of the latest recreation.
config::Tun GetTunConf();

// One entry of the configuration's `tunnels` list.
struct TunnelConfig {
  std::vector<std::string> network;  // "tcp", "udp"
  std::string address;
  std::string target;
  std::string proxy;
};
// Closes tunnels no longer listed and opens new ones; unchanged ones run on.
void PatchTunnel(const std::vector<TunnelConfig>& tunnels, std::shared_ptr<constant::Tunnel> tunnel);

// Keeps a registered listener whose settings equal the new one's, replaces
// the others; with `drop_old` closes those whose name is gone.
void PatchInboundListeners(const std::map<std::string, std::shared_ptr<constant::InboundListener>>& listeners,
                           std::shared_ptr<constant::Tunnel> tunnel, bool drop_old);

// The ports of the running kinds (0 when off).
struct Ports {
  int port = 0;
  int socks_port = 0;
  int redir_port = 0;
  int tproxy_port = 0;
  int mixed_port = 0;
  std::string ss_config;
  std::string vmess_config;

  // {"port":..,"socks-port":..,"redir-port":..,"tproxy-port":..,
  //  "mixed-port":..,"ss-config":..,"vmess-config":..}
  std::string ToJSON() const;
};
Ports GetPorts();

// Closes every port kind; tunnels and named listeners stay.
void StopListener();
// The same for the engine's shutdown: the connections the port kinds
// accepted are closed with them, so nothing keeps serving them.
void ShutdownListeners();
// Engine shut-down: closes what only the shut-down closes.
void Cleanup();

}  // namespace harlix::listener
