// The `listeners` entry "trojan": a Trojan server on every address of the
// entry's ports. Its keys are declared beside the common ones, in the
// listeners-section parser.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Harlix/listener/inbound/base.h"
#include "Harlix/listener/trojan/server.h"

namespace harlix::listener::inbound {

struct TrojanOption final : OptionRecord {
  std::vector<trojan::TrojanUser> users;
  streamserver::Transport transport;
  sing::MuxOption mux_option;
  trojan::TrojanSSOption ss_option;

 protected:
  void AddFields(nlohmann::ordered_json& j) const override;
};

class Trojan final : public Entry<TrojanOption> {
 public:
  static Result<std::shared_ptr<Trojan>> New(TrojanOption option);
  using Entry::Entry;
  ~Trojan() override;

  // The server's addresses joined by ","; empty before Listen.
  std::string Address() const override;
  Error Close() override;
  // Starts the server with the entry's additions and logs
  // "Trojan[%s] proxy listening at: %s".
  Error Listen(std::shared_ptr<constant::Tunnel> tunnel) override;

 private:
  std::unique_ptr<trojan::Listener> l_;
};

}  // namespace harlix::listener::inbound
