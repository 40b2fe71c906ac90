// The server side of SOCKS version 4 and 4a (a destination given by name):
// CONNECT only, the user id checked as a user name with an empty password.
#pragma once

#include <cstdint>
#include <string>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/net/conn.h"
#include "Harlix/component/auth/auth.h"

namespace harlix::transport::socks4 {

inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kRequestGranted = 90;
inline constexpr std::uint8_t kRequestRejected = 93;
// Request rejected or failed: the answer to a 4a name that is no host name.
inline constexpr std::uint8_t kRequestFailed = 91;
// The user id and the 4a host name are bounded: a longer one ends the
// handshake without a reply.
inline constexpr size_t kMaxFieldLen = 255;

struct ServerRequest {
  std::string addr;  // "host:port"
  std::uint8_t command = 0;
  std::string user_id;
};

// Serves the handshake on `c`, whose version byte was peeked, not consumed.
// A refused user id is answered 93 and fails with "request rejected because
// the client program and identd report different user-ids".
Task<Result<ServerRequest>> ServerHandshake(net::NetConn& c, component::auth::AuthenticatorPtr auth);

}  // namespace harlix::transport::socks4
