// The TLS client session the stream transports put on an open connection:
// the `tls` option of the VMess, VLESS and Trojan outbounds and the TLS layer
// under the HTTP/2 and HTTP/1.1 camouflage transports.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/component/ca/config.h"
#include "Harlix/component/tls/conn.h"
#include "Harlix/component/tls/session.h"

namespace harlix::transport::vmess {

// Encrypted Client Hello settings of an outbound: where each handshake
// gets the ECH configuration list for its server name.
struct ECHConfig {
  std::vector<std::byte> ConfigList;  // the list given inline; empty: Lookup
  // Fetches the list for a server name (its HTTPS record); called at each
  // handshake when no list is given inline.
  std::function<Task<Result<std::vector<std::byte>>>(ContextPtr, std::string)> Lookup;
};
using ECHConfigPtr = std::shared_ptr<const ECHConfig>;

// The ECH configuration list of `ech` for `server_name` ("resolve ECH
// config error: %w" when the lookup fails).
Task<Result<std::vector<std::byte>>> GetEncryptedClientHelloConfigList(const ECHConfigPtr& ech, ContextPtr ctx,
                                                                       std::string server_name);

// Puts the list into the engine client's settings and raises a minimum or
// maximum version below TLS 1.3 to it. Nothing for an absent `ech`.
Task<Error> ClientHandle(const ECHConfigPtr& ech, ContextPtr ctx, component::tls::Config& config);

// REALITY client settings of an outbound: a dial with them authenticates to
// a REALITY server through a browser hello.
struct RealityConfig {
  std::string PublicKey;
  std::string ShortID;
  bool SupportX25519MLKEM768 = false;
};
using RealityConfigPtr = std::shared_ptr<const RealityConfig>;

// The TLS settings of one outbound, filled by the caller for each dial and
// never changed by StreamTLSConn.
struct TLSConfig {
  std::string Host;                     // server name sent in the hello and checked against the certificate
  bool SkipCertVerify = false;          // accept any server certificate
  std::string FingerPrint;              // SHA-256 pin of the server certificate, empty for none
  std::string Certificate;              // client certificate (PEM text or file path), empty for none
  std::string PrivateKey;               // key of the client certificate
  std::string ClientFingerprint;        // browser hello name; "none": the standard client; empty: the global one
  std::vector<std::string> NextProtos;  // ALPN protocols offered, unchanged
  ECHConfigPtr ECH;                     // optional
  RealityConfigPtr Reality;             // optional
  // Tickets for the browser hellos that resume sessions; none: no resumption.
  std::shared_ptr<component::tls::SessionCache> Sessions;
};

// REALITY without a browser hello; returned before any byte is written.
const Error& ErrRealityNeedsFingerprint();

// Checks the options no client of the engine honours (REALITY without a
// browser hello); nil when the browser hello `client_fingerprint` names (an
// empty name takes `default_fingerprint`) or the standard client serves
// them. An unknown name logs "wrong clientFingerprint:%s" and means the
// standard client. ECH, which the standard client cannot send, is always
// served: by the named browser hello, else by the engine's client with the
// chrome hello.
Error CheckTLSOptions(const std::string& client_fingerprint, const std::string& default_fingerprint,
                      const ECHConfigPtr& ech, const RealityConfigPtr& reality);

// Puts a TLS client session on `conn` and runs the handshake under `ctx`
// (its cancellation or deadline stops the handshake). On success every later
// byte travels in TLS records over `conn`; the result is a
// component::ca::TLSConn. Never closes `conn`: on failure the caller does.
// Settings errors (bad pin, unreadable client certificate) come back
// unchanged.
Task<Result<net::NetConnPtr>> StreamTLSConn(ContextPtr ctx, net::NetConnPtr conn, const TLSConfig& cfg);

// Runs the standard TLS client over `conn` with completed settings, the
// handshake bound to `ctx`. Shared by the WebSocket and gRPC dials.
Task<Result<net::NetConnPtr>> HandshakeStandardTLS(ContextPtr ctx, net::NetConnPtr conn,
                                                   std::shared_ptr<const component::ca::TLSConfig> config);

// Runs a TLS client over `conn` with completed settings, the handshake bound
// to `ctx`: the engine's own client sending the browser hello that
// `client_fingerprint` names (an empty name takes the engine's global client
// fingerprint), else the standard client. `websocket` makes a browser hello
// offer only "http/1.1" by ALPN. With `reality` the browser hello runs the
// REALITY handshake (of the settings only the server name is used). With
// `ech` the hello is sealed under the configuration list ClientHandle
// fetches for the server name (the engine's client with the chrome hello
// when no browser hello is named).
Task<Result<net::NetConnPtr>> HandshakeTLS(ContextPtr ctx, net::NetConnPtr conn,
                                           std::shared_ptr<const component::ca::TLSConfig> config,
                                           const std::string& client_fingerprint, bool websocket = false,
                                           std::shared_ptr<component::tls::SessionCache> sessions = nullptr,
                                           RealityConfigPtr reality = nullptr, ECHConfigPtr ech = nullptr);

// The engine's global client fingerprint as `ctx` sees it.
std::string DefaultFingerprint(const ContextPtr& ctx);

// The ALPN protocol a TLS connection made here negotiated; empty for none or
// for a connection that is not TLS.
std::string NegotiatedProtocol(const net::NetConn& conn);

}  // namespace harlix::transport::vmess
