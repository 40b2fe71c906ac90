// Where a redirected connection was heading before the packet filter sent
// it to the redirect port. Linux asks the connection tracker
// (SO_ORIGINAL_DST); macOS asks the packet filter through /dev/pf with its
// NAT-lookup request, whose record is built and read here.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/net/conn.h"
#include "Harlix/transport/socks5/socks5.h"

namespace harlix::listener::redir {

// The packet filter's NAT-lookup control request: read-write, 84 bytes,
// group 'D', number 23.
inline constexpr unsigned long kDIOCNATLOOK = 0xC0544417;
using PfNatLook = std::array<std::uint8_t, 84>;

// The lookup record for a TCP connection from `remote` to `local` (IPv4,
// outbound direction).
PfNatLook PfNatLookRequest(const netip::AddrPort& remote, const netip::AddrPort& local);
// The destination the packet filter filled in: IPv4 address at offset 48,
// port at offset 76.
transport::socks5::Addr PfNatLookResult(const PfNatLook& record);

// Runs the control request on an open /dev/pf (injected for tests).
using PfIoctl = std::function<Error(unsigned long request, PfNatLook& record)>;
Result<transport::socks5::Addr> LookupPf(const net::SocketAddr& remote, const net::SocketAddr& local,
                                         const PfIoctl& ioctl);

// The original destination of an accepted TCP socket on this platform.
Result<transport::socks5::Addr> OriginalDst(int fd);

}  // namespace harlix::listener::redir
