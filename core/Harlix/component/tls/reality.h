// REALITY: a client proves to its server, inside an ordinary TLS 1.3
// ClientHello, that it holds the server's public key; the server proves back
// through the signature field of a throw-away certificate. Both sides share
// the key schedule here: the auth key from X25519 and HKDF, the session id
// sealed with AES-256-GCM.
#pragma once

#include <openssl/types.h>

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/component/tls/conn.h"
#include "Harlix/component/tls/fingerprint.h"
#include "Harlix/component/tls/server.h"

namespace harlix::component::tls {

using ShortId = std::array<std::uint8_t, 8>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

struct RealityClientConfig {
  Bytes public_key;  // the server's X25519 public key, 32 bytes
  ShortId short_id{};
  bool support_x25519mlkem768 = false;
  Clock now;  // none: the system clock
};

// The 16 bytes a client seals into its session id: version 1.8.2, the Unix
// time in seconds (big-endian, bytes 3 to 7) and the short id.
Bytes RealitySessionPlain(std::int64_t unix_seconds, const ShortId& short_id);

// The error after which the connection belongs to the decoy request: the
// caller leaves it open.
const Error& ErrRealityAuthenticationFailed();

// Runs the REALITY handshake over `conn` (nothing sent on it yet) with the
// browser hello of `id` and `server_name`. On success the caller owns the
// returned connection. When the server proves nothing (it passed us to the
// site it imitates) the error is "REALITY authentication failed" and a task
// of its own plays a browser's request on the connection for a few seconds
// and then closes it; after any other error the caller closes `conn`.
Task<Result<std::shared_ptr<UConn>>> GetRealityConn(net::NetConnPtr conn, HelloIdentity id, std::string server_name,
                                                    RealityClientConfig config);

// The authenticated hellos a REALITY server has already taken, so that a
// replay of one (a prober resending a captured hello) is relayed to the site
// like any stranger's instead of getting the server's own flight. A hello is
// kept while its clock could still pass the time check (its time plus the
// allowed difference); with no time check, as long as room allows. At most
// `capacity` hellos are kept (16 bytes of their random and a time each,
// about 100 bytes with the containers' overhead); the first seen go first.
// Safe to use from every worker at once.
class RealityReplayFilter {
 public:
  static constexpr std::size_t kCapacity = 1 << 16;
  explicit RealityReplayFilter(std::chrono::nanoseconds max_time_difference, std::size_t capacity = kCapacity);
  // True the first time the hello of `random` (32 bytes) is offered, false
  // for a replay; `client_time` is the time the hello carries.
  bool FirstSight(ByteView random, std::chrono::system_clock::time_point client_time,
                  std::chrono::system_clock::time_point now);
  std::size_t Size() const;

 private:
  using Key = std::array<std::uint8_t, 16>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  const std::chrono::nanoseconds max_time_difference_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<Key, std::chrono::system_clock::time_point, KeyHash> until_;  // hello -> kept until
  std::deque<Key> order_;                                                          // in the order first seen
};

struct RealityServerConfig {
  Bytes private_key;  // the server's X25519 private key, 32 bytes
  std::set<std::string> server_names;
  std::vector<ShortId> short_ids;
  std::chrono::nanoseconds max_time_difference{0};  // 0: not checked
  Clock now;                                        // none: the system clock
  // The hellos already taken; none: a replay authenticates again.
  std::shared_ptr<RealityReplayFilter> seen;
};

// The auth key of an authenticated client's hello, none for any other
// (also for the replay of a hello `config.seen` has taken before).
std::optional<Bytes> RealityAuthenticate(const RealityServerConfig& config, const ClientHelloInfo& hello);

// The server's throw-away Ed25519 certificate; each authenticated
// connection gets it with the HMAC of its auth key as signature.
class RealityCertificate {
 public:
  static Result<std::shared_ptr<const RealityCertificate>> New();
  ~RealityCertificate();
  Bytes For(ByteView auth_key) const;
  EVP_PKEY* Key() const { return key_; }

 private:
  RealityCertificate() = default;
  EVP_PKEY* key_ = nullptr;
  Bytes der_;
  Bytes public_;
};

}  // namespace harlix::component::tls
