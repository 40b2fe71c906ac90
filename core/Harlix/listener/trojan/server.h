// The Trojan inbound server: a client proves a user's password by its
// 56-character key, then names a TCP destination, opens a UDP association
// (frames that each carry their own address) or runs a multiplexed session;
// everything goes to the tunnel through the protocol-server bridge. Without
// TLS or REALITY the streams must be inside a Shadowsocks layer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Harlix/adapter/inbound/addition.h"
#include "Harlix/constant/tunnel.h"
#include "Harlix/listener/sing/sing.h"
#include "Harlix/listener/streamserver/streamserver.h"
#include "Harlix/transport/socks5/socks5.h"

namespace harlix::listener::trojan {

struct TrojanUser {
  std::string username;
  std::string password;
};

struct TrojanSSOption {
  bool enabled = false;
  std::string method;
  std::string password;
};

// The server's settings record.
struct TrojanServer {
  bool enable = false;
  std::string listen;  // one or more addresses separated by ","
  std::vector<TrojanUser> users;
  streamserver::Transport transport;
  sing::MuxOption mux_option;
  TrojanSSOption trojan_ss_option;
};

// The settings as JSON text (what the listener manager compares).
std::string ConfigJSON(const TrojanServer& s);

class Listener {
 public:
  struct State;

  // Empty additions: the inbound name "DEFAULT-TROJAN" and no special rules.
  // Errors: "empty password" (Shadowsocks layer without a password), the
  // cipher's, the transport's, "disallow using Trojan without both
  // certificates/reality/ss config".
  static Result<std::unique_ptr<Listener>> New(TrojanServer config, std::shared_ptr<constant::Tunnel> tunnel,
                                               adapter::inbound::Additions additions = {});

  std::vector<std::string> AddrList() const { return server_->AddrList(); }
  std::string Config() const { return ConfigJSON(config_); }
  Error Close() { return server_->Close(); }

  Listener(TrojanServer config, std::unique_ptr<streamserver::Server> server)
      : config_(std::move(config)), server_(std::move(server)) {}

 private:
  TrojanServer config_;
  std::unique_ptr<streamserver::Server> server_;
};

// Keys of the passwords (the 56 lower-case hexadecimal characters) → user
// name; a later user with the same password wins.
using KeyTable = std::map<std::string, std::string, std::less<>>;
KeyTable NewKeyTable(const std::vector<TrojanUser>& users);

// What a client asked for at the start of a stream.
struct Request {
  std::string user;
  std::uint8_t command = 0;  // 1 connect, 3 UDP associate, 127 multiplexed session
  transport::socks5::Addr target;
};

// Reads the key (compared as it is: no case folding), the two bytes after
// it, the command, the address and the two bytes after that. Errors: a
// short read, "unknown user", "unsupported command %d", an address error.
// The bytes in place of CR LF are not examined.
Task<Result<Request>> ReadRequest(net::NetConn& conn, const KeyTable& keys);

}  // namespace harlix::listener::trojan
