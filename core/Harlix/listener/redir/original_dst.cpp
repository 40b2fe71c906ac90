/*
 * Recovers the address a diverted TCP client first dialled, in two ways. LookupPf fills an 84-byte
 * record from both ends of the connection, passes it to the injected ioctl to be overwritten in
 * place, and reads the answer out of that same record. OriginalDst starts from a socket descriptor
 * and asks the kernel through getsockopt, first at the IPv4 level, then at the IPv6 level. Both
 * paths end in a SOCKS5 address or an error.
 */
#include "Harlix/listener/redir/original_dst.h"

#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace harlix::listener::redir {
namespace {

// The IP's bytes as a socket reports them: 4 for IPv4, 16 for IPv6 (an
// IPv4 client of a dual-stack socket as its mapped form).
void PutIP(PfNatLook& r, size_t at, const netip::Addr& ip) {
  if (ip.Is4()) {
    const auto b = ip.As4();
    std::copy(b.begin(), b.end(), r.begin() + at);
  } else {
    const auto b = ip.As16();
    std::copy(b.begin(), b.end(), r.begin() + at);
  }
}

void PutPort(PfNatLook& r, size_t at, std::uint16_t port) {
  // High byte first: 7892 is 0x1ED4, so 0x1E goes to `at` and 0xD4 to `at + 1`.
  r[at] = static_cast<std::uint8_t>(port >> 8);
  r[at + 1] = static_cast<std::uint8_t>(port & 0xff);
}

}  // namespace

PfNatLook PfNatLookRequest(const netip::AddrPort& remote, const netip::AddrPort& local) {
  PfNatLook r{};
  PutIP(r, 0, remote.addr());
  // The address slots are 16 bytes apart, so an IPv4 address fills the first 4 bytes of its slot
  // and the rest keep their initial zeros.
  PutIP(r, 16, local.addr());
  PutPort(r, 64, remote.port());
  PutPort(r, 68, local.port());
  r[80] = 2;  // AF_INET
  r[81] = 6;  // TCP
  r[82] = 0;
  r[83] = 2;  // outbound
  return r;
}

transport::socks5::Addr PfNatLookResult(const PfNatLook& r) {
  // The port bytes pass through unswapped, because SOCKS5 also puts the high byte first: 0x01,
  // 0xBB is 443.
  return {transport::socks5::kAtypIPv4, r[48], r[49], r[50], r[51], r[76], r[77]};
}

Result<transport::socks5::Addr> LookupPf(const net::SocketAddr& remote, const net::SocketAddr& local,
                                         const PfIoctl& ioctl) {
  PfNatLook record = PfNatLookRequest(remote.AddrPort(), local.AddrPort());
  if (Error e = ioctl(kDIOCNATLOOK, record)) return Fail(e);
  return PfNatLookResult(record);
}

Result<transport::socks5::Addr> OriginalDst(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &ss, &len) != 0) {
    // Saved because the second getsockopt can overwrite errno; when both calls fail, the caller
    // gets the IPv4 error.
    const int v4_errno = errno;
    // getsockopt uses the length as input and output, so it is set back to the full buffer size.
    len = sizeof ss;
    if (::getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &ss, &len) != 0) return Fail(Error::FromErrno(v4_errno));
  }
  // The family found in the result picks the layout, not which of the two calls succeeded.
  if (ss.ss_family == AF_INET) {
    const auto& sa = reinterpret_cast<const sockaddr_in&>(ss);
    std::array<std::uint8_t, 4> ip{};
    std::memcpy(ip.data(), &sa.sin_addr, 4);
    return transport::socks5::ParseAddrToSocksAddr(
        net::SocketAddr("tcp", netip::AddrPort(netip::Addr::From4(ip), ntohs(sa.sin_port))));
  }
  const auto& sa6 = reinterpret_cast<const sockaddr_in6&>(ss);
  std::array<std::uint8_t, 16> ip{};
  std::memcpy(ip.data(), &sa6.sin6_addr, 16);
  return transport::socks5::ParseAddrToSocksAddr(
      net::SocketAddr("tcp", netip::AddrPort(netip::Addr::From16(ip), ntohs(sa6.sin6_port))));
}

}  // namespace harlix::listener::redir
