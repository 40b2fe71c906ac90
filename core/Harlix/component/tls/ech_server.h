// The server side of a TLS listener whose settings carry Encrypted Client
// Hello keys: a hello whose ECH offer one of the keys opens is answered by
// the engine's own TLS 1.3 server for the inner hello; every other hello
// goes to the listener's OpenSSL server, which answers the outer hello
// (and so the public name) as it would without ECH.
#pragma once

#include <memory>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/component/ca/tls_server.h"
#include "Harlix/component/tls/ech.h"
#include "Harlix/component/tls/quic.h"
#include "Harlix/component/tls/server.h"

namespace harlix::component::tls {

class EchServer {
 public:
  // None when the settings have no ECH keys. An error for keys that do not
  // belong to their configurations, and for ECH together with client
  // certificates, which the engine's server does not ask for.
  static Result<std::shared_ptr<const EchServer>> New(std::shared_ptr<const ca::TLSServerContext> context);

  // Reads the client's hello from `raw` and runs the handshake; the caller
  // bounds it with the connection's deadline. A failed handshake is the
  // error; `raw` is left to the caller.
  Task<Result<net::NetConnPtr>> Accept(net::NetConnPtr raw) const;

  // The same for the handshake of a QUIC connection from `peer`, whose
  // messages come and go through `quic`: every hello is answered by the
  // engine's server (the outer one, with the retry configurations, when no
  // key opens its offer). `protocols` are the ALPN protocols taken.
  Task<Result<std::shared_ptr<ServerConn>>> AcceptQuic(QuicCarrier& quic, std::vector<std::string> protocols,
                                                       const std::string& peer) const;

 private:
  EchServer() = default;
  // The hello the engine's server answers for the client's hello `message`
  // (the inner one when a key opens the offer), with `options` set for it;
  // none when the outer hello has no offer it may answer (`any`: the outer
  // hello is then answered as it is).
  Result<std::optional<ClientHelloInfo>> Choose(ByteView message, ServerOptions& options, bool any,
                                                const std::string& peer) const;
  std::shared_ptr<const ca::TLSServerContext> context_;
  std::vector<EchKey> keys_;
  Bytes retry_configs_;
  std::vector<Bytes> chain_;
  std::shared_ptr<EVP_PKEY> key_;
};

// The engine's server for a QUIC listener with `config` (its certificate and
// ECH keys): none without ECH keys, whose listener keeps the QUIC stack's
// own TLS.
Result<std::shared_ptr<const EchServer>> QuicEchServer(const ca::TLSServerConfig& config);

// The server side of one accepted connection of a TLS listener: through
// `ech` when the listener has ECH keys (the hello is read at once, so the
// caller sets the handshake deadline first), else the OpenSSL session of
// `context`, whose handshake runs on first use.
Task<Result<net::NetConnPtr>> AcceptTLS(net::NetConnPtr raw, std::shared_ptr<const ca::TLSServerContext> context,
                                        std::shared_ptr<const EchServer> ech);

// Runs the handshake of a connection AcceptTLS made, where it has not run
// yet; the ALPN protocol it chose.
Task<Error> Handshake(net::NetConn& accepted);
std::string NegotiatedProtocol(const net::NetConn& accepted);

}  // namespace harlix::component::tls
