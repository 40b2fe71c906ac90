/*
 * Gives each stored ticket out at most once, newest first, with one mutex guarding the map for
 * storing and taking alike.
 */
#include "Harlix/component/tls/session.h"

#include <openssl/crypto.h>

namespace harlix::component::tls {

std::optional<Session> SessionCache::Take(const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(name);
  if (it == sessions_.end()) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  // The back is the latest added; expired sessions met on the way are wiped and dropped.
  while (!it->second.empty()) {
    Session s = std::move(it->second.back());
    it->second.pop_back();
    if (now - s.received < s.lifetime) {
      if (it->second.empty()) sessions_.erase(it);
      return s;
    }
    OPENSSL_cleanse(s.psk.data(), s.psk.size());
  }
  sessions_.erase(it);
  return std::nullopt;
}

void SessionCache::Put(const std::string& name, Session session) {
  std::lock_guard lk(mu_);
  // A new name at the limit evicts the first in map order, not the oldest.
  if (!sessions_.contains(name) && sessions_.size() >= names_) sessions_.erase(sessions_.begin());
  auto& list = sessions_[name];
  list.push_back(std::move(session));
  if (list.size() > per_name_) list.pop_front();
}

}  // namespace harlix::component::tls
