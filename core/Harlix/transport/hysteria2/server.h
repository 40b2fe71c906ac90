// The Hysteria2 server on one packet socket: QUIC with HTTP/3, where a
// POST to https://hysteria/auth with a known password authenticates the
// connection; every other request, a failed authentication included, is
// answered by the masquerade handler (404 without one). Streams of an
// authenticated connection that open with the TCP request frame, and its
// UDP sessions, go to the handlers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Harlix/transport/h3/h3.h"
#include "Harlix/transport/hysteria2/udp.h"
#include "Harlix/transport/quic/config.h"

namespace harlix::transport::hysteria2 {

struct ServerConfig {
  std::map<std::string, std::string> users;  // password → user name
  std::uint64_t send_bps = 0;                // "up"; 0: no limit
  std::uint64_t recv_bps = 0;                // "down"; 0: no limit
  bool ignore_client_bandwidth = false;
  std::string salamander;  // empty: no obfuscation
  quic::ServerTls tls;
  quic::Config quic;
  int cwnd = 0;
  size_t udp_mtu = 1197;
  bool udp = true;
  Duration udp_timeout = std::chrono::seconds(300);
  h3::Handler masquerade;  // empty: 404
};

struct ServerHandler {
  // One TCP request: the user, the "host:port" it names, its stream.
  std::function<Task<void>(std::string user, std::string address, net::NetConnPtr conn)> tcp;
  // One UDP session, until it ends.
  std::function<Task<void>(std::string user, std::shared_ptr<UDPSession> session)> udp;
};

class Server {
 public:
  // Serves on `pc` (the socket is closed with the server).
  static Result<std::unique_ptr<Server>> New(net::NetPacketConnPtr pc, ServerConfig config, ServerHandler handler);
  ~Server();
  Error Close();
  net::SocketAddr Addr() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace harlix::transport::hysteria2
