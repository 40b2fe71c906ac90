// The VMess inbound server: AEAD-authenticated clients name a TCP or UDP
// destination in their request header; the decrypted stream goes to the
// tunnel through the protocol-server bridge. It may listen in plain TCP,
// since VMess encrypts its own payload.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Harlix/adapter/inbound/addition.h"
#include "Harlix/constant/tunnel.h"
#include "Harlix/listener/sing/sing.h"
#include "Harlix/listener/streamserver/streamserver.h"

namespace harlix::listener::vmess {

struct VmessUser {
  std::string username;
  std::string uuid;
  int alter_id = 0;
};

// The server's settings record.
struct VmessServer {
  bool enable = false;
  std::string listen;
  std::vector<VmessUser> users;
  streamserver::Transport transport;
  sing::MuxOption mux_option;
};

std::string ConfigJSON(const VmessServer& s);

class Listener {
 public:
  struct State;

  // Empty additions: the inbound name "DEFAULT-VMESS" and no special rules.
  static Result<std::unique_ptr<Listener>> New(VmessServer config, std::shared_ptr<constant::Tunnel> tunnel,
                                               adapter::inbound::Additions additions = {});

  std::vector<std::string> AddrList() const { return server_->AddrList(); }
  std::string Config() const { return ConfigJSON(config_); }
  Error Close() { return server_->Close(); }

  Listener(VmessServer config, std::unique_ptr<streamserver::Server> server)
      : config_(std::move(config)), server_(std::move(server)) {}

 private:
  VmessServer config_;
  std::unique_ptr<streamserver::Server> server_;
};

}  // namespace harlix::listener::vmess
