// The `listeners` entry "shadowsocks": a Shadowsocks server on every
// address of the entry's ports. Its keys are declared beside the common
// ones, in the listeners-section parser.
#pragma once

#include <memory>

#include "Harlix/common/structure/structure.h"
#include "Harlix/listener/inbound/base.h"
#include "Harlix/listener/shadowsocks/server.h"

namespace harlix::listener::inbound {

struct ShadowSocksOption final : OptionRecord {
  std::string password;
  std::string cipher;
  bool udp = true;
  sing::MuxOption mux_option;
  shadowsocks::ShadowTLS shadow_tls;
  shadowsocks::KcpTun kcp_tun;

 protected:
  void AddFields(nlohmann::ordered_json& j) const override;
};

class ShadowSocks final : public Entry<ShadowSocksOption> {
 public:
  static Result<std::shared_ptr<ShadowSocks>> New(ShadowSocksOption option);
  using Entry::Entry;
  ~ShadowSocks() override;

  // The server's addresses joined by ","; empty before Listen.
  std::string Address() const override;
  Error Close() override;
  // Starts the server with the entry's additions and logs
  // "ShadowSocks[%s] proxy listening at: %s".
  Error Listen(std::shared_ptr<constant::Tunnel> tunnel) override;

 private:
  std::unique_ptr<shadowsocks::Listener> l_;
};

}  // namespace harlix::listener::inbound

namespace harlix::listener::sing {
HARLIX_STRUCTURE(BrutalOptions, HARLIX_FIELD(enabled, R"(inbound:"enabled,omitempty")"),
                 HARLIX_FIELD(up, R"(inbound:"up,omitempty")"), HARLIX_FIELD(down, R"(inbound:"down,omitempty")"))
HARLIX_STRUCTURE(MuxOption, HARLIX_FIELD(padding, R"(inbound:"padding,omitempty")"),
                 HARLIX_FIELD(brutal, R"(inbound:"brutal,omitempty")"))
}  // namespace harlix::listener::sing

namespace harlix::listener::shadowsocks {
HARLIX_STRUCTURE(ShadowTLSUser, HARLIX_FIELD(name, R"(inbound:"name,omitempty")"),
                 HARLIX_FIELD(password, R"(inbound:"password,omitempty")"))
HARLIX_STRUCTURE(ShadowTLSHandshakeOptions, HARLIX_FIELD(dest, R"(inbound:"dest,omitempty")"),
                 HARLIX_FIELD(proxy, R"(inbound:"proxy,omitempty")"))
HARLIX_STRUCTURE(ShadowTLS, HARLIX_FIELD(enable, R"(inbound:"enable,omitempty")"),
                 HARLIX_FIELD(version, R"(inbound:"version,omitempty")"),
                 HARLIX_FIELD(password, R"(inbound:"password,omitempty")"),
                 HARLIX_FIELD(users, R"(inbound:"users,omitempty")"),
                 HARLIX_FIELD(handshake, R"(inbound:"handshake,omitempty")"),
                 HARLIX_FIELD(handshake_for_server_name, R"(inbound:"handshake-for-server-name,omitempty")"),
                 HARLIX_FIELD(strict_mode, R"(inbound:"strict-mode,omitempty")"),
                 HARLIX_FIELD(wildcard_sni, R"(inbound:"wildcard-sni,omitempty")"))
HARLIX_STRUCTURE(KcpTun, HARLIX_FIELD(enable, R"(inbound:"enable,omitempty")"),
                 HARLIX_FIELD(config, R"(inbound:",squash")"))
}  // namespace harlix::listener::shadowsocks
