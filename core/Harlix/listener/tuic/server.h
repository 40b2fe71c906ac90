// The TUIC inbound server: one UDP socket and TUIC server per listen
// address, version 4 for the configured tokens and version 5 for the
// configured users (both on one socket when both are set); TCP requests go
// to the protocol-server bridge, UDP datagrams to the tunnel.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Harlix/adapter/inbound/addition.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/constant/tunnel.h"
#include "Harlix/listener/sing/sing.h"

namespace harlix::transport::tuic {
class Server;
}

namespace harlix::listener::tuic {

// The server's settings record (also the `tuic-server` section's).
struct TuicServer {
  bool enable = false;
  std::string listen;  // one or more addresses separated by ","
  std::vector<std::string> token;
  std::map<std::string, std::string> users;  // UUID text → password
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  std::string congestion_controller;
  std::int64_t max_idle_time = 0;           // milliseconds
  std::int64_t authentication_timeout = 0;  // milliseconds
  std::vector<std::string> alpn;
  std::int64_t max_udp_relay_packet_size = 0;
  std::int64_t max_datagram_frame_size = 0;  // kept for comparison only
  std::int64_t cwnd = 0;
  sing::MuxOption mux_option;
};

// The settings as JSON text (what the listener manager compares).
std::string ConfigJSON(const TuicServer& s);

// The sizes a relay packet size gives: the QUIC datagram frame and the
// payload that fits it.
struct RelaySizes {
  std::int64_t frame = 0;
  std::int64_t relay = 0;
};
RelaySizes DeriveRelaySizes(std::int64_t max_udp_relay_packet_size);

class Listener {
 public:
  // Empty additions: the inbound name "DEFAULT-TUIC" and no special rules.
  static Result<std::unique_ptr<Listener>> New(TuicServer config, std::shared_ptr<constant::Tunnel> tunnel,
                                               adapter::inbound::Additions additions = {});
  ~Listener();

  std::vector<std::string> AddrList() const;
  std::string Config() const { return ConfigJSON(config_); }
  // Stops accepting and releases the sockets; connections end with them.
  Error Close();

 private:
  explicit Listener(TuicServer config);

  TuicServer config_;
  std::vector<std::unique_ptr<transport::tuic::Server>> servers_;
  // The serving loops and the connections handed to the tunnel.
  std::shared_ptr<TaskGroup> tasks_ = std::make_shared<TaskGroup>();
};

}  // namespace harlix::listener::tuic
