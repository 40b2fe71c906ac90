// The DHCPv4 exchange that learns the DNS servers of a network interface: a
// DHCPDISCOVER broadcast on that interface and option 6 (domain name
// servers) of the first offer answering it. Only the two messages this
// needs are built and read here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/component/iface/iface.h"

namespace harlix::component::dhcp {

inline constexpr std::uint16_t kClientPort = 68;
inline constexpr std::uint16_t kServerPort = 67;
// Offers are read into a buffer of the minimum DHCP message size; a longer
// datagram is cut.
inline constexpr size_t kMaxOfferSize = 576;

const Error& ErrNotResponding();  // "DHCP not responding"
const Error& ErrNotFound();       // "DNS option not found"

// A DHCPDISCOVER from `hardware_addr` (Ethernet) with transaction `xid`, the
// broadcast flag set, asking for the subnet mask, router, domain name
// servers and domain name.
std::vector<std::byte> BuildDiscover(std::uint32_t xid, std::span<const std::uint8_t> hardware_addr);

// The addresses of option 6 when `datagram` is a DHCPOFFER answering
// (`xid`, `hardware_addr`): 4-byte entries, in order (empty when the offer
// has no such option); nothing for any other datagram.
std::optional<std::vector<netip::Addr>> ParseOffer(std::span<const std::byte> datagram, std::uint32_t xid,
                                                   std::span<const std::uint8_t> hardware_addr);

// The interface named `name` as the system lists it now.
Result<iface::Interface> FindInterface(const std::string& name);

// A UDP socket on 0.0.0.0:68 that sends broadcasts and receives only
// through `in` (bound to it, address reuse on, the arrival interface of
// every datagram reported).
Result<std::shared_ptr<common::socket::UdpConn>> ListenDHCPClient(const iface::Interface& in);

// One discover/offer exchange on interface `name`: the offered DNS servers.
// The context's end gives ErrNotResponding(); an offer without servers, or
// a read failure, ErrNotFound(). Offers arriving on another interface, for
// another transaction or another hardware address are ignored.
Task<Result<std::vector<netip::Addr>>> ResolveDNSFromDHCP(ContextPtr ctx, std::string name);

}  // namespace harlix::component::dhcp
