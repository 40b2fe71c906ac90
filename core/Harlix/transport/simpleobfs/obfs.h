// simple-obfs: wrappers that make the first exchange of a Shadowsocks (or
// Snell) connection look like something harmless. The HTTP form sends the
// first write as the body of a WebSocket-looking upgrade request and skips
// the head of the server's first answer; the TLS form sends the first write
// inside a TLS 1.2 ClientHello (as its session ticket) and every later one
// as TLS application-data records, and strips the server's fake handshake
// and the record headers from what it reads.
#pragma once

#include <string>

#include "Harlix/common/net/conn.h"

namespace harlix::transport::simpleobfs {

// `host` is shown in the request; `port` (decimal text) joins it in the Host
// header unless it is "80".
net::NetConnPtr NewHTTPObfs(net::NetConnPtr conn, std::string host, std::string port);

// `server` is the server name of the ClientHello.
net::NetConnPtr NewTLSObfs(net::NetConnPtr conn, std::string server);

// The largest first answer head (HTTP form) read before the stream is given
// up as not obfuscated.
inline constexpr size_t kMaxAnswerHead = 32768;
// The largest chunk one TLS record carries.
inline constexpr size_t kMaxRecord = 16384;

}  // namespace harlix::transport::simpleobfs
