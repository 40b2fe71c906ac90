// The open SOCKS5 UDP associations: which client address may send datagrams
// to the relay on which port, for as long as its control connection lasts.
#pragma once

#include <cstdint>

#include "Harlix/common/net/conn.h"

namespace harlix::listener::socks {

// Holds one association of `client` (port 0: any port of its IP) on
// `relay_port` until destroyed.
class Association {
 public:
  Association(std::uint16_t relay_port, netip::AddrPort client);
  ~Association();
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;

 private:
  std::uint16_t relay_port_;
  netip::AddrPort client_;
};

// True when `from` holds an association on `relay_port`.
bool Associated(std::uint16_t relay_port, const net::SocketAddr& from);

}  // namespace harlix::listener::socks
