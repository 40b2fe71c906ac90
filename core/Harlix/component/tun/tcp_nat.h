// The System stack's TCP translation table: each captured connection (its
// original source and destination) gets a port of the stack's own source
// address, under which the kernel's listener sees it. Bounded: when every
// slot is taken the entry idle for longest is evicted, so a flood of new
// connections cannot grow memory.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Harlix/common/netip/addr.h"

namespace harlix::component::tun {

class TcpNat {
 public:
  struct Session {
    netip::AddrPort source;       // as the client sent it
    netip::AddrPort destination;  // as the client sent it
  };

  // Ports [first_port, first_port + capacity) are handed out.
  explicit TcpNat(size_t capacity = 16384, std::uint16_t first_port = 10000);

  // The port of the connection from `source` to `destination`, made when new
  // (evicting the longest idle entry when full); refreshes its idle time.
  std::uint16_t Lookup(const netip::AddrPort& source, const netip::AddrPort& destination);
  // A new port for a new connection between the same two ends (the client
  // reused its port): the old entry is dropped, so the old connection's
  // leftovers no longer translate back.
  std::uint16_t Renew(const netip::AddrPort& source, const netip::AddrPort& destination);
  // The connection a port stands for; refreshes its idle time.
  std::optional<Session> ByPort(std::uint16_t port);
  size_t Size() const;

 private:
  struct Key {
    netip::AddrPort source, destination;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Entry {
    Key key;
    std::uint16_t port;
  };
  using List = std::list<Entry>;  // most recently used first

  mutable std::mutex mu_;
  const size_t capacity_;
  const std::uint16_t first_port_;
  List lru_;
  std::unordered_map<Key, List::iterator, KeyHash> by_key_;
  std::vector<List::iterator> by_port_;  // index port - first_port_
  std::vector<bool> used_;
  size_t cursor_ = 0;
};

}  // namespace harlix::component::tun
