// The `listeners` entry "mieru": a mieru server on the entry's listen
// address at every port of its ports, whose sessions go to the tunnel.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/utils/ranges.h"
#include "Harlix/listener/inbound/base.h"
#include "Harlix/transport/mieru/server.h"

namespace harlix::listener::inbound {

struct MieruOption final : OptionRecord {
  std::string transport;                     // "TCP" or "UDP"
  std::map<std::string, std::string> users;  // name → password

 protected:
  void AddFields(nlohmann::ordered_json& j) const override;
};

// The checks of the entry's own keys.
Error ValidateMieruOption(const MieruOption& option);
// The server configuration: one port binding per port range ("%d-%d" for a
// range of several ports), the users, the listen address and the listener
// factory.
Result<transport::mieru::ServerConfig> BuildMieruServerConfig(const MieruOption& option,
                                                              const common::utils::IntRanges<std::uint16_t>& ports);

class Mieru final : public Entry<MieruOption> {
 public:
  static Result<std::shared_ptr<Mieru>> New(MieruOption option);
  Mieru(std::shared_ptr<transport::mieru::Server> server, MieruOption option, Base base);
  ~Mieru() override;

  // The configured addresses (the raw address text).
  std::string Address() const override { return base_.RawAddress(); }
  // Stops the server when it runs.
  Error Close() override;
  // Starts the server and the task that serves its sessions, and logs
  // "Mieru[%s] proxy listening at: %s".
  Error Listen(std::shared_ptr<constant::Tunnel> tunnel) override;

 private:
  // Shared with the accept task, which may still wake after Close.
  std::shared_ptr<transport::mieru::Server> server_;
  std::mutex mu_;
  std::shared_ptr<TaskGroup> tasks_;
};

}  // namespace harlix::listener::inbound
