// The `listeners` entry "vless": a Vless server on every address of the
// entry's ports. Its keys are declared beside the common ones, in the
// listeners-section parser.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Harlix/listener/inbound/base.h"
#include "Harlix/listener/vless/server.h"

namespace harlix::listener::inbound {

struct VlessOption final : OptionRecord {
  std::vector<vless::VlessUser> users;
  std::string decryption;
  streamserver::Transport transport;
  sing::MuxOption mux_option;

 protected:
  void AddFields(nlohmann::ordered_json& j) const override;
};

class Vless final : public Entry<VlessOption> {
 public:
  static Result<std::shared_ptr<Vless>> New(VlessOption option);
  using Entry::Entry;
  ~Vless() override;

  // The server's addresses joined by ","; empty before Listen.
  std::string Address() const override;
  Error Close() override;
  // Starts the server with the entry's additions and logs
  // "Vless[%s] proxy listening at: %s".
  Error Listen(std::shared_ptr<constant::Tunnel> tunnel) override;

 private:
  std::unique_ptr<vless::Listener> l_;
};

}  // namespace harlix::listener::inbound
