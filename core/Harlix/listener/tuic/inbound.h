// The `listeners` entry "tuic": a TUIC server on every address of the
// entry's ports. Its keys are declared beside the common ones, in the
// listeners-section parser.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Harlix/listener/inbound/base.h"
#include "Harlix/listener/tuic/server.h"

namespace harlix::listener::inbound {

struct TuicOption final : OptionRecord {
  std::vector<std::string> token;
  std::map<std::string, std::string> users;
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  std::string congestion_controller = "bbr";
  std::int64_t max_idle_time = 15000;
  std::int64_t authentication_timeout = 1000;
  std::vector<std::string> alpn = {"h3"};
  std::int64_t max_udp_relay_packet_size = 1500;
  std::int64_t cwnd = 0;
  sing::MuxOption mux_option;

 protected:
  void AddFields(nlohmann::ordered_json& j) const override;
};

class Tuic final : public Entry<TuicOption> {
 public:
  static Result<std::shared_ptr<Tuic>> New(TuicOption option);
  using Entry::Entry;
  ~Tuic() override;

  // The sockets' addresses joined by ","; empty before Listen.
  std::string Address() const override;
  Error Close() override;
  // Starts the server with the entry's additions and logs
  // "Tuic[%s] proxy listening at: %s".
  Error Listen(std::shared_ptr<constant::Tunnel> tunnel) override;

 private:
  std::unique_ptr<tuic::Listener> l_;
};

}  // namespace harlix::listener::inbound
