// The TLS client session the stream transports put on an open connection:
// the `tls` option of the VMess, VLESS and Trojan outbounds and the TLS layer
// under the HTTP/2 and HTTP/1.1 camouflage transports.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/component/ca/config.h"

namespace harlix::transport::vmess {

// Encrypted Client Hello settings of an outbound. Parsed and carried, but the
// TLS engine that sends such hellos is not built yet: a dial that names them
// fails with ErrECHUnsupported().
struct ECHConfig {
  std::vector<std::byte> ConfigList;  // the ECH configuration list, when given inline
  std::string QueryServerName;        // the name whose HTTPS record carries the list
};
using ECHConfigPtr = std::shared_ptr<const ECHConfig>;

// REALITY client settings of an outbound. Parsed and carried; a dial that
// names them fails with ErrRealityUnsupported() until the REALITY client exists.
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
  std::string ClientFingerprint;        // browser hello name; empty or "none": the standard client
  std::vector<std::string> NextProtos;  // ALPN protocols offered, unchanged
  ECHConfigPtr ECH;                     // optional
  RealityConfigPtr Reality;             // optional
};

// Errors of the options whose TLS engines are not built yet; each is
// returned before any byte is written.
const Error& ErrRealityNeedsFingerprint();  // REALITY without a browser hello
const Error& ErrRealityUnsupported();
const Error& ErrECHUnsupported();
const Error& ErrFingerprintUnsupported();

// What a `client-fingerprint` name asks for: true when it names a browser
// hello (fingerprinted client), false for an empty name, "none" or an
// unknown name (which logs "wrong clientFingerprint:%s").
bool IsBrowserFingerprint(const std::string& name);

// Checks the options a plain OpenSSL client cannot honour (REALITY, ECH, a
// browser hello), in the order the TLS wrapping decides between its clients;
// nil when the standard client serves them.
Error CheckStandardClient(const std::string& client_fingerprint, const ECHConfigPtr& ech,
                          const RealityConfigPtr& reality);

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

// The ALPN protocol a TLS connection made here negotiated; empty for none or
// for a connection that is not TLS.
std::string NegotiatedProtocol(const net::NetConn& conn);

}  // namespace harlix::transport::vmess
