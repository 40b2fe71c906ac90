// The `listeners` entry "hysteria2": a Hysteria2 server on every address of
// the entry's ports. Its keys are declared beside the common ones, in the
// listeners-section parser.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Harlix/listener/inbound/base.h"
#include "Harlix/listener/sing_hysteria2/server.h"

namespace harlix::listener::inbound {

struct Hysteria2Option final : OptionRecord {
  std::map<std::string, std::string> users;
  std::string obfs;
  std::string obfs_password;
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  int max_idle_time = 0;
  std::vector<std::string> alpn;
  std::string up;
  std::string down;
  bool ignore_client_bandwidth = false;
  std::string masquerade;
  int cwnd = 0;
  int udp_mtu = 0;
  sing::MuxOption mux_option;
  std::uint64_t initial_stream_receive_window = 0;
  std::uint64_t max_stream_receive_window = 0;
  std::uint64_t initial_connection_receive_window = 0;
  std::uint64_t max_connection_receive_window = 0;

 protected:
  void AddFields(nlohmann::ordered_json& j) const override;
};

class Hysteria2 final : public Entry<Hysteria2Option> {
 public:
  static Result<std::shared_ptr<Hysteria2>> New(Hysteria2Option option);
  using Entry::Entry;
  ~Hysteria2() override;

  std::string Address() const override;
  Error Close() override;
  // Starts the servers with the entry's additions and logs
  // "Hysteria2[%s] proxy listening at: %s".
  Error Listen(std::shared_ptr<constant::Tunnel> tunnel) override;

 private:
  sing_hysteria2::Hysteria2Server Record() const;
  std::unique_ptr<sing_hysteria2::Listener> l_;
};

}  // namespace harlix::listener::inbound
