// The AnyTLS inbound server: TLS on one or more TCP addresses; a client
// proves a user's password by its SHA-256 in the first bytes, skips the
// padding it announces, then runs a session whose streams name their
// destinations and go to the tunnel through the protocol-server bridge.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Harlix/adapter/inbound/addition.h"
#include "Harlix/common/socket/spread_listener.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/constant/tunnel.h"

namespace harlix::listener::anytls {

// The server's settings record.
struct AnyTLSServer {
  bool enable = false;
  std::string listen;  // one or more addresses separated by ","
  std::map<std::string, std::string> users;
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  std::string padding_scheme;
};

// The settings as JSON text (what the listener manager compares).
std::string ConfigJSON(const AnyTLSServer& s);

class Listener {
 public:
  // Empty additions: the inbound name "DEFAULT-ANYTLS" and no special rules.
  static Result<std::unique_ptr<Listener>> New(AnyTLSServer config, std::shared_ptr<constant::Tunnel> tunnel,
                                               adapter::inbound::Additions additions = {});
  ~Listener();

  std::vector<std::string> AddrList() const;
  std::string Config() const { return ConfigJSON(config_); }
  // Closes the sockets; running sessions end with their connections.
  Error Close();

  struct State;

 private:
  Listener(AnyTLSServer config, std::shared_ptr<State> state) : config_(std::move(config)), state_(std::move(state)) {}

  AnyTLSServer config_;
  std::shared_ptr<State> state_;
  std::vector<std::unique_ptr<common::socket::SpreadListener>> listeners_;
};

}  // namespace harlix::listener::anytls
