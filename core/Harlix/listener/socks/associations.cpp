/*
 * Counts open associations in one process-wide map under a mutex. Each Association adds one to its
 * key when built and takes one away when destroyed, and Associated looks keys up for arriving
 * datagrams.
 */
#include "Harlix/listener/socks/associations.h"

#include <map>
#include <mutex>
#include <tuple>

namespace harlix::listener::socks {
namespace {

// (relay port, client IP text, client port) -> open associations.
using Key = std::tuple<std::uint16_t, std::string, std::uint16_t>;

struct Table {
  std::mutex mu;
  std::map<Key, int> open;
};

Table& table() {
  static Table t;
  return t;
}

Key KeyOf(std::uint16_t relay_port, const netip::AddrPort& client) {
  return {relay_port, client.addr().Unmap().WithZone({}).String(), client.port()};
}

}  // namespace

Association::Association(std::uint16_t relay_port, netip::AddrPort client)
    : relay_port_(relay_port), client_(std::move(client)) {
  std::lock_guard lk(table().mu);
  ++table().open[KeyOf(relay_port_, client_)];
}

Association::~Association() {
  std::lock_guard lk(table().mu);
  auto it = table().open.find(KeyOf(relay_port_, client_));
  // Equal associations share an entry, which goes with the last of them.
  if (it != table().open.end() && --it->second == 0) table().open.erase(it);
}

bool Associated(std::uint16_t relay_port, const net::SocketAddr& from) {
  if (!from.AddrPort().IsValid()) return false;
  const netip::AddrPort& ap = from.AddrPort();
  std::lock_guard lk(table().mu);
  const auto& open = table().open;
  // The second lookup finds clients that announced no port.
  return open.contains(KeyOf(relay_port, ap)) || open.contains(KeyOf(relay_port, netip::AddrPort(ap.addr(), 0)));
}

}  // namespace harlix::listener::socks
