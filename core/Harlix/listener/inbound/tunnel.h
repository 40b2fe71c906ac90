// The `listeners` entry "tunnel": fixed-target tunnels on every address of
// its ports, for each network it names.
#pragma once

#include <memory>
#include <vector>

#include "Harlix/listener/inbound/base.h"
#include "Harlix/listener/tunnel/tunnel.h"

namespace harlix::listener::inbound {

struct TunnelOption final : OptionRecord {
  std::vector<std::string> network;  // "tcp", "udp", in the order to open
  std::string target;

 protected:
  void AddFields(nlohmann::ordered_json& j) const override;
};

class Tunnel final : public Entry<TunnelOption> {
 public:
  static Result<std::shared_ptr<Tunnel>> New(TunnelOption option);
  using Entry::Entry;
  ~Tunnel() override;

  // "tcp://" and the bound address of every TCP listener, then "udp://"
  // and that of every UDP one, joined with ",".
  std::string Address() const override;
  Error Close() override;
  Error Listen(std::shared_ptr<constant::Tunnel> tunnel) override;

 private:
  std::vector<std::unique_ptr<tunnel::Listener>> tcp_;
  std::vector<std::unique_ptr<udpserver::Server>> udp_;
};

}  // namespace harlix::listener::inbound
