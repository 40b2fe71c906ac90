// ShadowTLS, as the Shadowsocks plug-in and the Shadowsocks inbound use it:
// a real TLS handshake with a cover site, relayed by the server, after which
// the stream carries the proxied bytes. Version 1 sends them raw after a
// TLS 1.2 handshake; version 2 signs the first data frame with an HMAC of
// the handshake bytes the server relayed; version 3 proves the password in
// the ClientHello's session id, marks the server's handshake records, and
// signs every data frame both ways.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/context.h"

namespace harlix::transport::shadowtls {

struct ShadowTLSOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  int Version = 2;
  std::vector<std::string> ALPN;
};

// The client's handshake over `conn` (already connected to the ShadowTLS
// server); the stream that then carries the caller's bytes. Errors: an
// unknown version; the TLS settings'; the handshake's; "shadow-tls: the
// server did not prove the password" (version 3) when no handshake record
// carried the server's mark.
Task<Result<net::NetConnPtr>> NewShadowTLS(ContextPtr ctx, net::NetConnPtr conn, const ShadowTLSOption& option);

// The server side.
struct User {
  std::string name, password;
};
// Opens a connection to the handshake server for a client hello naming
// `server_name` (empty without the extension, and always for version 1);
// `authed`: the hello proved a user's password (version 3).
using HandshakeDialer =
    std::function<Task<Result<net::NetConnPtr>>(ContextPtr ctx, std::string server_name, bool authed)>;

struct ServerConfig {
  int version = 0;
  std::string password;     // versions 1 and 2
  std::vector<User> users;  // version 3
  bool strict_mode = false;
  HandshakeDialer dial;
};

// Checks a configuration: "unknown protocol version: <n>" and, for
// version 3, "missing users".
Error CheckServerConfig(const ServerConfig& config);

struct Accepted {
  net::NetConnPtr conn;  // the client's stream behind the handshake
  std::string user;      // version 3: the user whose password matched
};

// Serves one client connection: relays its handshake with the handshake
// server and returns the stream behind it. A client that does not prove a
// password is relayed to the handshake server until either side ends, and
// then fails with "shadow-tls: fallback connection" (version 3 logs
// "client hello verify failed" at warning level first).
Task<Result<Accepted>> Serve(ContextPtr ctx, net::NetConnPtr conn, const ServerConfig& config);

// "shadow-tls: fallback connection".
const Error& ErrFallback();

}  // namespace harlix::transport::shadowtls
