// The `listeners` entry "vmess": a Vmess server on every address of the
// entry's ports. Its keys are declared beside the common ones, in the
// listeners-section parser.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Harlix/listener/inbound/base.h"
#include "Harlix/listener/vmess/server.h"

namespace harlix::listener::inbound {

struct VmessOption final : OptionRecord {
  std::vector<vmess::VmessUser> users;
  streamserver::Transport transport;
  sing::MuxOption mux_option;

 protected:
  void AddFields(nlohmann::ordered_json& j) const override;
};

class Vmess final : public Entry<VmessOption> {
 public:
  static Result<std::shared_ptr<Vmess>> New(VmessOption option);
  using Entry::Entry;
  ~Vmess() override;

  // The server's addresses joined by ","; empty before Listen.
  std::string Address() const override;
  Error Close() override;
  // Starts the server with the entry's additions and logs
  // "Vmess[%s] proxy listening at: %s".
  Error Listen(std::shared_ptr<constant::Tunnel> tunnel) override;

 private:
  std::unique_ptr<vmess::Listener> l_;
};

}  // namespace harlix::listener::inbound
