// A byte stream inside a WebSocket connection (RFC 6455) over an open
// connection, optionally inside TLS: the client dial of the `ws` network and
// the server side of an accepted upgrade. Beyond plain WebSocket: early data
// in the upgrade request (header or path), and the HTTP-upgrade form (the
// same GET/101 exchange, raw bytes afterwards) with its fast-open variant.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Harlix/common/net/bufio.h"
#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/component/ca/config.h"
#include "Harlix/transport/vmess/header.h"
#include "Harlix/transport/vmess/tls.h"

namespace harlix::transport::vmess {

// The largest frame header: 2 + 8 length bytes + 4 mask bytes.
inline constexpr size_t kWebsocketFrontHeadroom = 14;

// The settings of one WebSocket dial; build a fresh record per dial
// (StreamWebsocketConn may move an `ed` query into the early-data fields).
struct WebsocketConfig {
  std::string Host;  // URL host, default request host and default TLS server name
  std::string Port;  // decimal text
  std::string Path;  // request path with optional query; `ed=<n>` sets early data
  Header Headers;    // extra request headers; a `Host` entry overrides the request host
  bool TLS = false;  // "wss"
  // Completed TLS client settings; none: a new one offering only "http/1.1".
  std::shared_ptr<const component::ca::TLSConfig> TLSConfig;
  ECHConfigPtr ECHConfig;  // optional: the hello sealed with Encrypted Client Hello
  // Tickets for the browser hellos that resume sessions (the proxy's one
  // store); none: no resumption.
  std::shared_ptr<component::tls::SessionCache> Sessions;
  int MaxEarlyData = 0;             // bytes of the first write sent in the upgrade request; <= 0: none
  std::string EarlyDataHeaderName;  // header of the early data; empty: appended to the path
  std::string ClientFingerprint;    // browser hello; refused until the fingerprinted client exists
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

// The client dial. Without early data the handshake has completed when it
// returns; with early data nothing is sent until the first write, and the
// returned connection says NeedHandshake until then. A failed handshake
// leaves `conn` open for the caller to close (unless `ctx` ended, which
// closes it). The connections returned offer ExtendedWriter
// (FindExtendedWriter) with a front headroom of 14 bytes, except the
// HTTP-upgrade forms, which are unframed.
Task<Result<net::NetConnPtr>> StreamWebsocketConn(ContextPtr ctx, net::NetConnPtr conn, WebsocketConfig& cfg);

// A request head read by the small HTTP/1.1 server side of the inbound
// servers: the head, the connection it came on and the reader that read it
// (holding any bytes read past the head).
struct ServerRequest {
  std::string Method;
  std::string Target;                           // as on the request line
  Header Headers;                               // canonical keys
  net::NetConnPtr Conn;                         // null when the request cannot be taken over (HTTP/2)
  std::shared_ptr<net::BufferedReader> Reader;  // reads Conn; may hold bytes past the head
};

// Reads one HTTP/1.1 request head from `conn` (at most 64 KiB).
Task<Result<ServerRequest>> ReadServerRequest(net::NetConnPtr conn);

// Writes a plain HTTP/1.1 answer with `status` and a short body and no
// keep-alive; for requests the inbound server does not upgrade.
Task<Error> WriteServerResponse(net::NetConn& conn, int status, std::string_view body);

// The server side of an upgrade the caller matched by path: answers 101 and
// takes the connection over. A request whose `Upgrade` is exactly
// "websocket" and that has no `Sec-WebSocket-Key` is an HTTP-upgrade request
// and yields the raw connection; any other a server-side frame connection.
// Early data in `Sec-WebSocket-Protocol` (either base64 alphabet, no
// padding) is read first. Errors: "flush response: %w", "invalid
// connection, maybe HTTP/2".
Task<Result<net::NetConnPtr>> StreamUpgradedWebsocketConn(ServerRequest& req);

// The accept value of a key: base64 of SHA-1 over the key (cut or zero-filled
// to 24 bytes) and the RFC 6455 GUID.
std::string WebsocketAcceptKey(std::string_view key);

}  // namespace harlix::transport::vmess
