// The VLESS inbound server: a client names a user id (and, optionally, a
// flow), then a TCP destination or a UDP destination whose datagrams follow
// behind 16-bit lengths; the stream goes to the tunnel through the
// protocol-server bridge. VLESS has no encryption of its own here, so every
// listener needs TLS or REALITY.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Harlix/adapter/inbound/addition.h"
#include "Harlix/common/utils/uuid.h"
#include "Harlix/constant/tunnel.h"
#include "Harlix/listener/sing/sing.h"
#include "Harlix/listener/streamserver/streamserver.h"

namespace harlix::listener::vless {

struct VlessUser {
  std::string username;
  std::string uuid;
  std::string flow;  // empty or "xtls-rprx-vision"
};

// The server's settings record.
struct VlessServer {
  bool enable = false;
  std::string listen;
  std::vector<VlessUser> users;
  std::string decryption;  // empty or "none"
  streamserver::Transport transport;
  sing::MuxOption mux_option;
};

std::string ConfigJSON(const VlessServer& s);

// A user as the server knows it. Users are keyed by their id, so users
// that share a name keep their own flow; a later user with the same id
// replaces the earlier one.
struct UserEntry {
  std::string name;
  std::string flow;
};
using UserTable = std::map<common::utils::UUID, UserEntry>;
// An id that is not a UUID text stands for its version-5 UUID.
UserTable NewUserTable(const std::vector<VlessUser>& users);

// The user a request's id and flow select. Errors: "unknown UUID: <id>",
// "flow mismatch: expected <flow or none>, but got <flow>". A client that
// sends no flow is accepted whatever the user's flow.
Result<UserEntry> Authenticate(const UserTable& users, const common::utils::UUID& id, const std::string& flow);

class Listener {
 public:
  struct State;

  // Empty additions: the inbound name "DEFAULT-VLESS" and no special rules.
  // Errors: the decryption setting's, the transport's, "disallow using
  // Vless without any certificates/reality/decryption config".
  static Result<std::unique_ptr<Listener>> New(VlessServer config, std::shared_ptr<constant::Tunnel> tunnel,
                                               adapter::inbound::Additions additions = {});

  std::vector<std::string> AddrList() const { return server_->AddrList(); }
  std::string Config() const { return ConfigJSON(config_); }
  Error Close() { return server_->Close(); }

  Listener(VlessServer config, std::unique_ptr<streamserver::Server> server)
      : config_(std::move(config)), server_(std::move(server)) {}

 private:
  VlessServer config_;
  std::unique_ptr<streamserver::Server> server_;
};

}  // namespace harlix::listener::vless
