/*
 * Maps a connection's two ends to a port and back through one recency list, into which a hash map
 * and a slot array both hold iterators. Lookups in either direction splice the entry to the front,
 * which keeps those iterators valid and leaves the eviction candidate at the back. One mutex
 * guards it all.
 */
#include "Harlix/component/tun/tcp_nat.h"

#include <algorithm>
#include <functional>

namespace harlix::component::tun {

size_t TcpNat::KeyHash::operator()(const Key& k) const {
  size_t h = 1469598103934665603ull;
  auto mix = [&h](const netip::AddrPort& ap) {
    for (int i = 0; i < ap.addr().BitLen() / 8; ++i) h = (h ^ ap.addr().data()[i]) * 1099511628211ull;
    h = (h ^ ap.port()) * 1099511628211ull;
  };
  mix(k.source);
  mix(k.destination);
  return h;
}

// The clamp keeps ports within 16 bits: with first_port 10000 at most 55536 slots remain, the last
// being port 65535.
TcpNat::TcpNat(size_t capacity, std::uint16_t first_port)
    : capacity_(std::clamp<size_t>(capacity, 1, 65536 - first_port)),
      first_port_(first_port),
      by_port_(capacity_),
      used_(capacity_, false) {}

std::uint16_t TcpNat::Lookup(const netip::AddrPort& source, const netip::AddrPort& destination) {
  std::lock_guard lk(mu_);
  Key key{source, destination};
  if (auto it = by_key_.find(key); it != by_key_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->port;
  }
  size_t slot;
  if (lru_.size() >= capacity_) {
    auto oldest = std::prev(lru_.end());
    slot = oldest->port - first_port_;
    // The key lives in the list node, so the map entry has to go before the node does.
    by_key_.erase(oldest->key);
    lru_.erase(oldest);
  } else {
    while (used_[cursor_]) cursor_ = (cursor_ + 1) % capacity_;
    // Fewer entries than slots means a free one exists, so the search above ends.
    slot = cursor_;
    cursor_ = (cursor_ + 1) % capacity_;
  }
  used_[slot] = true;
  const auto port = static_cast<std::uint16_t>(first_port_ + slot);
  lru_.push_front(Entry{key, port});
  by_key_.emplace(key, lru_.begin());
  by_port_[slot] = lru_.begin();
  return port;
}

std::uint16_t TcpNat::Renew(const netip::AddrPort& source, const netip::AddrPort& destination) {
  {
    std::lock_guard lk(mu_);
    if (auto it = by_key_.find(Key{source, destination}); it != by_key_.end()) {
      used_[it->second->port - first_port_] = false;
      lru_.erase(it->second);
      by_key_.erase(it);
    }
  }
  // Lookup takes the non-recursive mutex itself, hence the inner scope above.
  return Lookup(source, destination);
}

std::optional<TcpNat::Session> TcpNat::ByPort(std::uint16_t port) {
  std::lock_guard lk(mu_);
  if (port < first_port_ || static_cast<size_t>(port - first_port_) >= capacity_) return std::nullopt;
  const size_t slot = port - first_port_;
  // A slot freed by Renew still holds an iterator to an erased node; this flag keeps it from being
  // followed.
  if (!used_[slot]) return std::nullopt;
  auto it = by_port_[slot];
  lru_.splice(lru_.begin(), lru_, it);
  return Session{it->key.source, it->key.destination};
}

size_t TcpNat::Size() const {
  std::lock_guard lk(mu_);
  return lru_.size();
}

}  // namespace harlix::component::tun
