// The sessions a TLS client may resume: the tickets TLS 1.3 servers hand
// out after a handshake, each kept under the server name it was made for
// and given out once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "Harlix/component/tls/crypto.h"

namespace harlix::component::tls {

struct Session {
  std::uint16_t suite = 0;
  Bytes psk;  // the resumption key derived for this ticket
  Bytes ticket;
  std::uint32_t age_add = 0;
  std::chrono::steady_clock::time_point received;
  std::chrono::seconds lifetime{0};
};

class SessionCache {
 public:
  // Keeps at most `per_name` tickets for each of at most `names` names.
  explicit SessionCache(std::size_t names = 64, std::size_t per_name = 4) : names_(names), per_name_(per_name) {}
  // Takes the newest ticket for `name` that has not expired.
  std::optional<Session> Take(const std::string& name);
  void Put(const std::string& name, Session session);

 private:
  std::mutex mu_;
  std::size_t names_, per_name_;
  std::map<std::string, std::deque<Session>> sessions_;
};

}  // namespace harlix::component::tls
