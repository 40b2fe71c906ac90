// The IP packets the TUN device carries: a checked view of one packet's
// network and transport headers, address and port rewriting with
// incremental checksum updates, and the builders of the packets the stacks
// write back (UDP replies, ICMP echo replies). Nothing here trusts the
// input: every length is checked against the bytes actually read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Harlix/common/netip/addr.h"

namespace harlix::component::tun {

inline constexpr std::uint8_t kProtoICMP = 1;
inline constexpr std::uint8_t kProtoTCP = 6;
inline constexpr std::uint8_t kProtoUDP = 17;
inline constexpr std::uint8_t kProtoICMPv6 = 58;

// The parsed headers of one packet. Offsets index the packet's bytes.
struct PacketView {
  int version = 0;              // 4 or 6
  std::uint8_t protocol = 0;    // the transport protocol
  size_t transport_offset = 0;  // start of the transport header
  size_t length = 0;            // the packet's length by its own header
  netip::AddrPort source;       // port 0 for ICMP
  netip::AddrPort destination;  // port 0 for ICMP
  std::uint8_t tcp_flags = 0;   // TCP only
  std::uint8_t icmp_type = 0;   // ICMP / ICMPv6 only
  std::uint16_t icmp_id = 0;    // echo messages only

  std::span<const std::byte> Payload(std::span<const std::byte> packet) const;
};

// Reads the headers of `packet`. Empty for anything the stacks do not serve:
// a bad version, header length or total length, fragments, IPv6 extension
// headers, a truncated TCP, UDP or ICMP header, or another protocol.
std::optional<PacketView> ParsePacket(std::span<const std::byte> packet);

// The Internet checksum of `data` added to `sum` (not folded).
std::uint32_t ChecksumAdd(std::uint32_t sum, std::span<const std::byte> data);
std::uint16_t ChecksumFold(std::uint32_t sum);

// Rewrites the source and destination (address and port) of a TCP or UDP
// packet in place, updating the IPv4 header and transport checksums
// incrementally. The new addresses must have the packet's family. A
// `partial` transport checksum (offloaded: it holds only the pseudo-header
// sum, the rest is completed later) changes with the addresses alone.
void RewriteAddresses(std::span<std::byte> packet, const PacketView& view, const netip::AddrPort& source,
                      const netip::AddrPort& destination, bool partial = false);

// The maximum-segment-size option of a TCP SYN segment, when it has one.
std::optional<std::uint16_t> MssOption(std::span<const std::byte> packet, const PacketView& view);

// Raises the maximum-segment-size option of a TCP SYN segment to `mss`
// when it is lower, updating the checksum; false when the segment is no SYN
// or carries no such option.
bool RaiseMss(std::span<std::byte> packet, const PacketView& view, std::uint16_t mss);

// Turns an ICMP / ICMPv6 echo request into its reply in place (addresses
// swapped, type changed, checksum updated).
void MakeEchoReply(std::span<std::byte> packet, const PacketView& view);

// A whole IPv4 or IPv6 UDP packet from `source` to `destination` carrying
// `payload`, written into `out` (resized); false when the families differ or
// the packet would exceed 65535 bytes.
bool BuildUDP(std::vector<std::byte>& out, const netip::AddrPort& source, const netip::AddrPort& destination,
              std::span<const std::byte> payload);

// A whole ICMP / ICMPv6 packet from `source` to `destination` whose message
// (type, code, checksum, rest) is `message`; its checksum is computed here.
bool BuildICMP(std::vector<std::byte>& out, const netip::Addr& source, const netip::Addr& destination,
               std::span<const std::byte> message);

}  // namespace harlix::component::tun
