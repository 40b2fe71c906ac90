// The REALITY server of a listener: a client that proves it holds the
// server's public key (and uses an accepted server name, short id and
// clock) completes a TLS 1.3 handshake with the engine; every other client
// is relayed byte for byte to the real site `dest`, so that a prober only
// ever sees that site.
#pragma once

#include <memory>

#include "Harlix/common/net/conn.h"
#include "Harlix/component/tls/reality.h"
#include "Harlix/constant/tunnel.h"
#include "Harlix/listener/config/auth_server.h"

namespace harlix::listener::reality {

class Builder {
 public:
  // Checks and decodes the settings once, when the server is created.
  // Errors: "decode private key: %w", "invalid private key", "invalid
  // short_id[%d]: %s", "decode short_id[%d] '%s': %w".
  static Result<std::shared_ptr<const Builder>> Build(const config::RealityConfig& config,
                                                      std::shared_ptr<constant::Tunnel> tunnel);

  // Reads the client's hello on `conn` (under the caller's deadline). An
  // authenticated client gets the engine's TLS connection; any other is
  // relayed to `dest` (paced by the fallback limits) until both sides end,
  // and the result is an error.
  Task<Result<net::NetConnPtr>> Handshake(net::NetConnPtr conn) const;

 private:
  Builder() = default;
  Task<void> Fallback(net::NetConnPtr conn, component::tls::Bytes consumed) const;

  component::tls::RealityServerConfig server_;
  std::shared_ptr<const component::tls::RealityCertificate> certificate_;
  std::shared_ptr<constant::Tunnel> tunnel_;
  std::string dest_;
  std::string proxy_;
  config::RealityLimitFallback limit_up_, limit_down_;
};

}  // namespace harlix::listener::reality
