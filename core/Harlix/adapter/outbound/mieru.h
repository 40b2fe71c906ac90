// The mieru outbound (proxy entry type "mieru"): a mieru client built from
// the entry, started at the first dial; TCP connections and UDP flows each
// ride a session of their own.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "Harlix/adapter/outbound/base.h"
#include "Harlix/transport/mieru/client.h"

namespace harlix::adapter::outbound {

struct MieruOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int port = 0;
  std::string port_range;
  std::string transport;
  bool udp = false;
  std::string username;
  std::string password;
  std::string multiplexing;
  std::string handshake_mode;
};
HARLIX_STRUCTURE(MieruOption, HARLIX_EMBED(basic, "BasicOption"), HARLIX_FIELD(name, R"(proxy:"name")"),
                 HARLIX_FIELD(server, R"(proxy:"server")"), HARLIX_FIELD(port, R"(proxy:"port,omitempty")"),
                 HARLIX_FIELD(port_range, R"(proxy:"port-range,omitempty")"),
                 HARLIX_FIELD(transport, R"(proxy:"transport")"), HARLIX_FIELD(udp, R"(proxy:"udp,omitempty")"),
                 HARLIX_FIELD(username, R"(proxy:"username")"), HARLIX_FIELD(password, R"(proxy:"password")"),
                 HARLIX_FIELD(multiplexing, R"(proxy:"multiplexing,omitempty")"),
                 HARLIX_FIELD(handshake_mode, R"(proxy:"handshake-mode,omitempty")"))

// The checks of an entry, the first failure in the documented order.
Error ValidateMieruOption(const MieruOption& option);
// The client profile of an entry (without its dialer), or the failure of
// the checks as "failed to validate mieru option: %w".
Result<transport::mieru::ClientProfile> BuildMieruClientConfig(const MieruOption& option);

class Mieru final : public Base {
 public:
  Mieru(BaseOption base, MieruOption option, std::unique_ptr<transport::mieru::Client> client);
  ~Mieru() override;

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                            const constant::MetadataPtr& metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  // Stops the client when it runs.
  Error Close() override;

 private:
  // Starts the client with a fresh dialer unless it runs.
  Error EnsureClientIsRunning();

  MieruOption option_;
  std::unique_ptr<transport::mieru::Client> client_;
  std::mutex mu_;
};

Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option);

}  // namespace harlix::adapter::outbound
