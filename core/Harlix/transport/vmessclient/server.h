// The server side of VMess: the users a server accepts, the AEAD request
// header it reads (authentication id, sealed length and header) with the
// replay and clock checks, and the stream that answers it (Conn's server
// form).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Harlix/common/utils/uuid.h"
#include "Harlix/transport/vmessclient/conn.h"

namespace harlix::transport::vmessclient {

// The users of a server, keyed by id (a later user with the same id
// replaces the earlier one; names may repeat or be empty), with the
// authentication ids seen in the last 120 s.
class UserSet {
 public:
  struct User {
    std::string name;
    common::utils::UUID id;
    Bytes16 cmd_key;
    Bytes16 auth_key;  // decrypts the authentication id
    int alter_id = 0;
  };
  struct Entry {
    std::string name;
    std::string id;
    int alter_id = 0;  // above 0 the legacy header too, with this many derived ids
  };
  // Ids that are not UUID texts stand for their version-5 UUID.
  UserSet(const std::vector<Entry>& users, std::function<std::chrono::system_clock::time_point()> now);

  // The user whose key opens `auth_id`, whose time stamp is within 120 s
  // of the clock and which was not seen in the last 120 s; none otherwise
  // (the id is then remembered only when it opened).
  const User* Authenticate(const std::array<std::uint8_t, 16>& auth_id);
  // The user and time stamp of a legacy authentication (HMAC-MD5 of a time
  // within 120 s of the clock under the user's id or a derived one); none
  // otherwise.
  std::optional<std::pair<const User*, std::int64_t>> AuthenticateLegacy(const std::array<std::uint8_t, 16>& auth);
  // False when a legacy request with these keys came in the last 180 s.
  bool FreshLegacySession(const SessionKeys& keys);
  std::chrono::system_clock::time_point Now() const { return now_(); }

 private:
  std::vector<User> users_;
  std::function<std::chrono::system_clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::array<std::uint8_t, 16>, std::int64_t> seen_;  // id → time stamp
  // Legacy authentications of the times around `legacy_built_`: auth → (user, time).
  std::map<std::array<std::uint8_t, 16>, std::pair<size_t, std::int64_t>> legacy_;
  std::int64_t legacy_built_ = 0;
  std::map<std::array<std::uint8_t, 32>, std::int64_t> legacy_sessions_;  // request key and iv → time
};

struct ServerRequest {
  std::string user;
  ServerSession session;
  net::SocketAddr destination;  // none for the multiplexed command
};

// Reads a request header: the AEAD form, or the legacy form for users with
// alternate ids. Errors: "invalid user" (no user's key opens it, its time
// stamp is off or it was replayed), "failed to decrypt request header",
// "invalid auth" (checksum), "unknown security type", "unknown address
// type", a short read. A legacy request whose body is AES-CFB is refused.
Task<Result<ServerRequest>> ReadServerRequest(net::NetConn& c, UserSet& users);

}  // namespace harlix::transport::vmessclient
