// The `listeners` entry "anytls": an AnyTLS server on every address of the
// entry's ports. Its keys are declared beside the common ones, in the
// listeners-section parser.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "Harlix/listener/anytls/server.h"
#include "Harlix/listener/inbound/base.h"

namespace harlix::listener::inbound {

struct AnyTLSOption final : OptionRecord {
  std::map<std::string, std::string> users;
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  std::string padding_scheme;

 protected:
  void AddFields(nlohmann::ordered_json& j) const override;
};

class AnyTLS final : public Entry<AnyTLSOption> {
 public:
  static Result<std::shared_ptr<AnyTLS>> New(AnyTLSOption option);
  using Entry::Entry;
  ~AnyTLS() override;

  // The server's addresses joined by ","; empty before Listen.
  std::string Address() const override;
  Error Close() override;
  // Starts the server with the entry's additions and logs
  // "AnyTLS[%s] proxy listening at: %s".
  Error Listen(std::shared_ptr<constant::Tunnel> tunnel) override;

 private:
  std::unique_ptr<anytls::Listener> l_;
};

}  // namespace harlix::listener::inbound
