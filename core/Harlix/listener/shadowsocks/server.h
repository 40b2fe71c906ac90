// The Shadowsocks inbound server: one or more addresses, each with a TCP
// listener and (with `udp`) a UDP socket; every deciphered connection and
// datagram goes to the tunnel through the protocol-server bridge. "none",
// the AEAD list and the 2022 list are matched exactly; any other name goes
// through the case-insensitive cipher table (stream ciphers, upper-case
// names).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Harlix/adapter/inbound/addition.h"
#include "Harlix/common/socket/spread_listener.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/constant/tunnel.h"
#include "Harlix/listener/sing/sing.h"
#include "Harlix/listener/udpserver/udpserver.h"
#include "Harlix/transport/kcptun/kcptun.h"
#include "Harlix/transport/shadowsocks/method/method.h"

namespace harlix::listener::shadowsocks {

struct ShadowTLSUser {
  std::string name, password;
};
struct ShadowTLSHandshakeOptions {
  std::string dest, proxy;
};
struct ShadowTLS {
  bool enable = false;
  int version = 0;
  std::string password;
  std::vector<ShadowTLSUser> users;
  ShadowTLSHandshakeOptions handshake;
  std::map<std::string, ShadowTLSHandshakeOptions> handshake_for_server_name;
  bool strict_mode = false;
  std::string wildcard_sni;
};
// Serving over KCP instead of TCP: the kcptun settings, zero values taking
// the transport's defaults (the key is required).
struct KcpTun {
  bool enable = false;
  transport::kcptun::Config config;
};

// The server's settings record.
struct ShadowsocksServer {
  bool enable = false;
  std::string listen;  // one or more addresses separated by ","
  std::string password;
  std::string cipher;
  bool udp = false;
  sing::MuxOption mux_option;
  ShadowTLS shadow_tls;
  KcpTun kcp_tun;
};

// The settings as JSON text (what the listener manager compares).
std::string ConfigJSON(const ShadowsocksServer& s);

// Reads "ss://method:password@host:port": (address, cipher, password).
Result<std::tuple<std::string, std::string, std::string>> ParseSSURL(std::string_view text);

class Listener {
 public:
  // Opens every address and starts serving; the first failure closes what
  // was opened and is returned. Empty additions: the default inbound name
  // "DEFAULT-SHADOWSOCKS" and no special rules.
  static Result<std::unique_ptr<Listener>> New(ShadowsocksServer config, std::shared_ptr<constant::Tunnel> tunnel,
                                               adapter::inbound::Additions additions = {});
  ~Listener();

  // TCP listeners' addresses, then the UDP sockets'.
  std::vector<std::string> AddrList() const;
  std::string Config() const { return ConfigJSON(config_); }
  // Closes every listener and socket; connections already handed to the
  // tunnel go on.
  Error Close();
  void WaitBlocking();

 private:
  struct State;
  static Task<void> ServeConn(std::shared_ptr<State> state, net::NetConnPtr raw);
  Listener(ShadowsocksServer config, std::shared_ptr<State> state)
      : config_(std::move(config)), state_(std::move(state)) {}

  ShadowsocksServer config_;
  std::shared_ptr<State> state_;
  std::vector<std::unique_ptr<common::socket::SpreadListener>> listeners_;
  std::vector<std::unique_ptr<udpserver::Server>> udp_listeners_;
  std::vector<std::shared_ptr<common::socket::UdpConn>> kcp_sockets_;  // read by the KCP server's tasks
};

}  // namespace harlix::listener::shadowsocks
