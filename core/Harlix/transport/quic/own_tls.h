// The engine's own TLS client or server as the TLS of one QUIC connection,
// for connections with Encrypted Client Hello (GnuTLS has none). The
// handshake runs inside ngtcp2's callbacks, as a TLS library's would: on a
// private event loop that runs only while the connection hands it the
// peer's bytes, so every message it sends and every key it derives reaches
// ngtcp2 before the callback returns.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/transport/quic/config.h"

namespace harlix::component::tls {
class EchServer;
}

namespace harlix::transport::quic {

class OwnTls {
 public:
  // A client for `conn` with the settings of `tls` (its ECH configurations
  // among them).
  static Result<std::unique_ptr<OwnTls>> Client(ngtcp2_conn* conn, const ClientTls& tls);
  // A server for `conn` answering through `ech`; `peer` names the client
  // in logs.
  static std::unique_ptr<OwnTls> Server(ngtcp2_conn* conn, std::shared_ptr<const component::tls::EchServer> ech,
                                        std::vector<std::string> alpn, std::string peer);
  ~OwnTls();

  // Starts the handshake: a client's first hello is submitted at once. 0 or
  // an ngtcp2 error (the reason in Failure()).
  int Start();
  // The peer's CRYPTO bytes at `level` (ngtcp2's recv_crypto_data); 0 or
  // an ngtcp2 error (the reason in Failure()).
  int Received(ngtcp2_crypto_level level, std::span<const std::uint8_t> data);
  // Why the handshake failed; nil while it has not.
  const Error& Failure() const;
  std::string NegotiatedProtocol() const;
  // Keying material exported from the session (RFC 8446, section 7.5).
  Result<std::vector<std::byte>> ExportKeyingMaterial(std::string_view label, std::span<const std::byte> context,
                                                      size_t length) const;

  struct State;

 private:
  explicit OwnTls(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// ngtcp2's client_initial callback for a connection whose TLS is an
// OwnTls.
int OwnTlsClientInitial(ngtcp2_conn* conn, void* user_data);

}  // namespace harlix::transport::quic
