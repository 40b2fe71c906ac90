// ShadowsocksR obfuscation plug-ins: the outermost layer of a ShadowsocksR
// connection, which makes the stream look like an HTTP exchange
// (http_simple, http_post), a TLS 1.2 session resumed with a ticket
// (tls1.2_ticket_auth) or a stream with a random first packet
// (random_head). Client side, TCP only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/net/conn.h"

namespace harlix::transport::shadowsocksr::obfs {

// What the adapter knows about the proxy; shared read-only by its
// connections.
struct Base {
  std::string Host;
  int Port = 0;
  std::vector<std::uint8_t> Key;  // the stream cipher's key
  int IVSize = 0;                 // 0 for no cipher
  std::string Param;              // obfs-param
};

// One plug-in per configured proxy; StreamConn wraps each new server
// connection with fresh per-connection state.
class Obfs {
 public:
  virtual ~Obfs() = default;
  virtual net::NetConnPtr StreamConn(net::NetConnPtr c) const = 0;
};
using ObfsPtr = std::shared_ptr<const Obfs>;

struct Picked {
  ObfsPtr obfs;
  int overhead = 0;  // bytes the plug-in adds to each record it sends
};

// The plug-in registered under `name` (exact): "Obfs %s not supported".
Result<Picked> PickObfs(std::string_view name, const Base& base);

// The largest first response head of the HTTP forms, and the largest server
// handshake flight of the TLS form, read before the stream is given up.
inline constexpr size_t kMaxHead = 32768;

// The user-agent list the HTTP forms pick from.
const std::vector<std::string>& UserAgents();

}  // namespace harlix::transport::shadowsocksr::obfs
