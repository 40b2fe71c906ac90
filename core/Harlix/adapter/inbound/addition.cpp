/*
 * Turns each setting into a closure that owns its value and writes it into a connection record
 * when ApplyAdditions walks the list. Source and inbound addresses first go through ReadAddr, and
 * the record keeps its old values if that fails.
 */
#include "Harlix/adapter/inbound/addition.h"

namespace harlix::adapter::inbound {
namespace {

// Reads `addr` as a destination into a blank record; the IP and port, or
// nothing when it cannot be read.
std::optional<std::pair<netip::Addr, std::uint16_t>> ReadAddr(const net::SocketAddr& addr) {
  // A connection's own address (an IP and a port) reads without the record.
  if (!addr.IsNamed() && addr.Port() != 0 && addr.AddrPort().IsValid()) {
    return std::make_pair(addr.AddrPort().addr().Unmap(), addr.Port());
  }
  // SetRemoteAddr writes a destination, so it runs on a scratch record and the caller's own
  // destination stays as it is.
  constant::Metadata blank;
  if (blank.SetRemoteAddr(addr)) return std::nullopt;
  return std::make_pair(blank.dst_ip, blank.dst_port);
}

}  // namespace

void ApplyAdditions(constant::Metadata& m, const Additions& additions) {
  for (const auto& a : additions) {
    // Calling an empty std::function would throw, so empty entries are skipped.
    if (a) a(m);
  }
}

Addition WithInName(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.in_name = name; };
}

Addition WithInUser(std::string user) {
  return [user = std::move(user)](constant::Metadata& m) { m.in_user = user; };
}

Addition WithSpecialRules(std::string rules) {
  return [rules = std::move(rules)](constant::Metadata& m) { m.special_rules = rules; };
}

Addition WithSpecialProxy(std::string proxy) {
  return [proxy = std::move(proxy)](constant::Metadata& m) { m.special_proxy = proxy; };
}

Addition WithDstAddr(net::SocketAddr addr) {
  // The error is dropped on purpose: an addition has no way to report one.
  return [addr = std::move(addr)](constant::Metadata& m) { (void)m.SetRemoteAddr(addr); };
}

void SetSrcAddr(constant::Metadata& m, const net::SocketAddr& addr) {
  if (auto got = ReadAddr(addr)) std::tie(m.src_ip, m.src_port) = *got;
}

void SetInAddr(constant::Metadata& m, const net::SocketAddr& addr) {
  if (auto got = ReadAddr(addr)) std::tie(m.in_ip, m.in_port) = *got;
}

Addition WithSrcAddr(net::SocketAddr addr) {
  return [addr = std::move(addr)](constant::Metadata& m) { SetSrcAddr(m, addr); };
}

Addition WithInAddr(net::SocketAddr addr) {
  return [addr = std::move(addr)](constant::Metadata& m) { SetInAddr(m, addr); };
}

Addition Placeholder() {
  return [](constant::Metadata&) {};
}

}  // namespace harlix::adapter::inbound
