// The `listeners` entries of the local servers: "http", "socks" and
// "mixed". Each opens one server listener per address of its ports, and
// the SOCKS5 UDP relay beside it unless `udp` is off.
#pragma once

#include <memory>
#include <vector>

#include "Harlix/listener/inbound/base.h"
#include "Harlix/listener/server/server.h"
#include "Harlix/listener/udpserver/udpserver.h"

namespace harlix::listener::inbound {

enum class LocalKind { kHTTP, kSocks, kMixed };

struct LocalOption final : OptionRecord {
  AuthUsers users;
  bool udp = true;  // not a key of "http" entries
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  config::RealityConfig reality_config;

 protected:
  void AddFields(nlohmann::ordered_json& j) const override;
};

class LocalServer final : public Entry<LocalOption> {
 public:
  static Result<std::shared_ptr<LocalServer>> New(LocalKind kind, LocalOption option);
  ~LocalServer() override;

  std::string Address() const override;
  // Closes every TCP listener, then every UDP one; the failures joined.
  Error Close() override;
  // Opens the addresses in order; the first failure ends it, and what was
  // opened before stays until Close.
  Error Listen(std::shared_ptr<constant::Tunnel> tunnel) override;

  LocalServer(LocalKind kind, LocalOption option, Base base) : Entry(std::move(option), std::move(base)), kind_(kind) {}

 private:
  LocalKind kind_;
  std::vector<std::unique_ptr<server::Listener>> tcp_;
  std::vector<std::unique_ptr<udpserver::Server>> udp_;
};

}  // namespace harlix::listener::inbound
