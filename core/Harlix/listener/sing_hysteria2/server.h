// The Hysteria2 inbound server: one Hysteria2 server per listen address,
// whose authenticated streams and UDP sessions reach the tunnel through the
// protocol-server bridge.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Harlix/adapter/inbound/addition.h"
#include "Harlix/constant/tunnel.h"
#include "Harlix/listener/sing/sing.h"

namespace harlix::listener::sing_hysteria2 {

struct Hysteria2Server {
  bool enable = false;
  std::string listen;  // one or more addresses separated by ","
  std::map<std::string, std::string> users;
  std::string obfs;
  std::string obfs_password;
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  int max_idle_time = 0;  // seconds; 0: 30
  std::vector<std::string> alpn;
  std::string up;
  std::string down;
  bool ignore_client_bandwidth = false;
  std::string masquerade;
  int cwnd = 0;
  int udp_mtu = 0;
  sing::MuxOption mux_option;
  std::uint64_t initial_stream_receive_window = 0;
  std::uint64_t max_stream_receive_window = 0;
  std::uint64_t initial_connection_receive_window = 0;
  std::uint64_t max_connection_receive_window = 0;
};

std::string ConfigJSON(const Hysteria2Server& s);

class Listener {
 public:
  // Empty additions: the inbound name "DEFAULT-HYSTERIA2" and no special rules.
  static Result<std::unique_ptr<Listener>> New(Hysteria2Server config, std::shared_ptr<constant::Tunnel> tunnel,
                                               adapter::inbound::Additions additions = {});
  ~Listener();

  std::vector<std::string> AddrList() const;
  std::string Config() const { return ConfigJSON(config_); }
  // Stops every server and releases the sockets and the key files.
  Error Close();

  struct State;

 private:
  Listener(Hysteria2Server config, std::shared_ptr<State> st) : config_(std::move(config)), st_(std::move(st)) {}
  Hysteria2Server config_;
  std::shared_ptr<State> st_;
};

}  // namespace harlix::listener::sing_hysteria2
