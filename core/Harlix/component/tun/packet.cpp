/*
 * Parses, rewrites and builds raw IPv4 and IPv6 packets at byte level. ParsePacket comes first: it
 * checks the lengths and records offsets in a PacketView, and the functions that take a view index
 * the packet by it with few checks of their own, so the view must belong to the same bytes.
 * Rewrites work in place and correct checksums from the changed words alone, while the builders
 * fill a zeroed buffer and sum it in full. Nothing is kept between calls.
 */
#include "Harlix/component/tun/packet.h"

#include <array>
#include <cstring>

namespace harlix::component::tun {
namespace {

// Reads network byte order: bytes 0x12 0x34 give 0x1234. The caller makes sure that at + 1 is
// inside the span.
std::uint16_t Get16(std::span<const std::byte> b, size_t at) {
  return static_cast<std::uint16_t>((std::to_integer<unsigned>(b[at]) << 8) | std::to_integer<unsigned>(b[at + 1]));
}

void Put16(std::span<std::byte> b, size_t at, std::uint16_t v) {
  b[at] = std::byte(v >> 8);
  b[at + 1] = std::byte(v & 0xff);
}

netip::Addr AddrAt(std::span<const std::byte> b, size_t at, int version) {
  if (version == 4) {
    std::array<std::uint8_t, 4> a;
    std::memcpy(a.data(), b.data() + at, 4);
    return netip::Addr::From4(a);
  }
  std::array<std::uint8_t, 16> a;
  std::memcpy(a.data(), b.data() + at, 16);
  return netip::Addr::From16(a);
}

// Writes as many bytes as the address has, so its family must be that of the packet.
void PutAddr(std::span<std::byte> b, size_t at, const netip::Addr& a) {
  std::memcpy(b.data() + at, a.data(), a.BitLen() / 8);
}

// Folds a change of the 16-bit words `old_words` into `new_words` into the
// checksum at `at` (RFC 1624, eqn. 3). `udp` keeps a zero checksum (none)
// as is and writes a computed zero as 0xffff.
void Adjust(std::span<std::byte> b, size_t at, std::span<const std::byte> old_words,
            std::span<const std::byte> new_words, bool udp) {
  std::uint16_t hc = Get16(b, at);
  if (udp && hc == 0) return;
  // With checksum 0x1234 and a word going from 1 to 3: 0xedcb + 0xfffe + 3 = 0x1edcc, which folds
  // to 0xedcd and complements to 0x1232. Both spans need the same even length.
  std::uint32_t sum = static_cast<std::uint16_t>(~hc);
  for (size_t i = 0; i + 1 < old_words.size(); i += 2) {
    sum += static_cast<std::uint16_t>(~Get16(old_words, i));
    sum += Get16(new_words, i);
  }
  std::uint16_t out = static_cast<std::uint16_t>(~ChecksumFold(sum));
  // Zero would tell the receiver that there is no checksum; 0xffff is the same value in one's
  // complement arithmetic.
  if (udp && out == 0) out = 0xffff;
  Put16(b, at, out);
}

size_t AddrOffset(int version, bool source) {
  if (version == 4) return source ? 12 : 16;
  return source ? 8 : 24;
}

// One sum serves both IP versions, as the zero padding of their pseudo-headers adds nothing. The
// length goes in as two 16-bit halves, and the result is left unfolded so that the transport bytes
// can be added to it.
std::uint32_t PseudoHeaderSum(const netip::Addr& src, const netip::Addr& dst, std::uint8_t proto, size_t len) {
  std::uint32_t sum = 0;
  sum = ChecksumAdd(sum, std::as_bytes(std::span(src.data(), src.BitLen() / 8)));
  sum = ChecksumAdd(sum, std::as_bytes(std::span(dst.data(), dst.BitLen() / 8)));
  sum += proto;
  sum += static_cast<std::uint32_t>(len >> 16) + static_cast<std::uint32_t>(len & 0xffff);
  return sum;
}

// Writes the IP header for a payload of `payload_len` bytes; returns the
// header length, 0 when the families differ or the packet is too long.
size_t PutIPHeader(std::vector<std::byte>& out, const netip::Addr& src, const netip::Addr& dst, std::uint8_t proto,
                   size_t payload_len) {
  if (src.Is4() != dst.Is4() || !src.IsValid() || !dst.IsValid()) return 0;
  const size_t header = src.Is4() ? 20 : 40;
  // The limit counts the header for IPv6 too, although that length field covers the payload alone:
  // at most 65495 payload bytes there, 65515 for IPv4. It also keeps the casts below from
  // truncating.
  if (header + payload_len > 65535) return 0;
  // Discards what out held. The zeroes also serve as the checksum fields' value while the sums are
  // taken.
  out.assign(header + payload_len, std::byte{0});
  std::span<std::byte> b(out);
  if (src.Is4()) {
    b[0] = std::byte{0x45};
    Put16(b, 2, static_cast<std::uint16_t>(header + payload_len));
    b[8] = std::byte{64};
    b[9] = std::byte{proto};
    PutAddr(b, 12, src);
    PutAddr(b, 16, dst);
    // Has to come after all other header fields, since it covers them.
    Put16(b, 10, static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(0, b.first(20)))));
  } else {
    b[0] = std::byte{0x60};
    Put16(b, 4, static_cast<std::uint16_t>(payload_len));
    b[6] = std::byte{proto};
    b[7] = std::byte{64};
    PutAddr(b, 8, src);
    PutAddr(b, 24, dst);
  }
  return header;
}

}  // namespace

// Needs the packet the view was parsed from, because the TCP header length is read from it again.
// An IPv4 header of 20 bytes and a TCP data offset of 8 words put the payload at 20 + 32 = 52. For
// ICMP the payload is the whole message, header included.
std::span<const std::byte> PacketView::Payload(std::span<const std::byte> packet) const {
  size_t start = transport_offset;
  if (protocol == kProtoUDP) start += 8;
  if (protocol == kProtoTCP) start += (std::to_integer<size_t>(packet[transport_offset + 12]) >> 4) * 4;
  if (start > length) return {};
  return packet.subspan(start, length - start);
}

std::optional<PacketView> ParsePacket(std::span<const std::byte> packet) {
  if (packet.empty()) return std::nullopt;
  PacketView v;
  v.version = std::to_integer<int>(packet[0]) >> 4;
  if (v.version == 4) {
    if (packet.size() < 20) return std::nullopt;
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    const size_t ihl = (std::to_integer<size_t>(packet[0]) & 0x0f) * 4;
    const size_t total = Get16(packet, 2);
    // The buffer may be longer than the packet; v.length then leaves the extra bytes out.
    if (ihl < 20 || total < ihl || total > packet.size()) return std::nullopt;
    // Later fragments have no transport header to read, and a first fragment holds only part of
    // the datagram. The don't-fragment bit, 0x4000, passes.
    const std::uint16_t frag = Get16(packet, 6);
    if ((frag & 0x2000) != 0 || (frag & 0x1fff) != 0) return std::nullopt;  // more fragments, or an offset
    v.protocol = std::to_integer<std::uint8_t>(packet[9]);
    v.transport_offset = ihl;
    v.length = total;
  } else if (v.version == 6) {
    if (packet.size() < 40) return std::nullopt;
    // The IPv6 length field leaves out the fixed 40-byte header, unlike the IPv4 one.
    const size_t total = 40 + static_cast<size_t>(Get16(packet, 4));
    if (total > packet.size()) return std::nullopt;
    v.protocol = std::to_integer<std::uint8_t>(packet[6]);  // extension headers are not followed
    v.transport_offset = 40;
    v.length = total;
  } else {
    return std::nullopt;
  }
  const size_t room = v.length - v.transport_offset;
  const auto src = AddrAt(packet, AddrOffset(v.version, true), v.version);
  const auto dst = AddrAt(packet, AddrOffset(v.version, false), v.version);
  const auto t = packet.subspan(v.transport_offset, room);
  switch (v.protocol) {
    case kProtoTCP: {
      if (room < 20) return std::nullopt;
      const size_t off = (std::to_integer<size_t>(t[12]) >> 4) * 4;
      // Guarantees that the whole TCP header, options included, lies in the packet; the option
      // walk in MssAt relies on it.
      if (off < 20 || off > room) return std::nullopt;
      v.tcp_flags = std::to_integer<std::uint8_t>(t[13]);
      v.source = netip::AddrPort(src, Get16(t, 0));
      v.destination = netip::AddrPort(dst, Get16(t, 2));
      return v;
    }
    case kProtoUDP: {
      if (room < 8) return std::nullopt;
      const size_t len = Get16(t, 4);
      // The UDP length counts its own 8-byte header, so anything smaller is malformed.
      if (len < 8 || len > room) return std::nullopt;
      v.length = v.transport_offset + len;  // trailing bytes past the datagram are not part of it
      v.source = netip::AddrPort(src, Get16(t, 0));
      v.destination = netip::AddrPort(dst, Get16(t, 2));
      return v;
    }
    case kProtoICMP:
    case kProtoICMPv6: {
      // ICMP is accepted only in IPv4 and ICMPv6 only in IPv6. The 8 bytes cover the echo header
      // up to its sequence number.
      if ((v.protocol == kProtoICMP) != (v.version == 4) || room < 8) return std::nullopt;
      v.icmp_type = std::to_integer<std::uint8_t>(t[0]);
      // This is an identifier in echo messages only; other types use these bytes differently, so
      // icmp_type has to be looked at first.
      v.icmp_id = Get16(t, 4);
      v.source = netip::AddrPort(src, 0);
      v.destination = netip::AddrPort(dst, 0);
      return v;
    }
    default:
      return std::nullopt;
  }
}

// Sums can be chained over several pieces, but only the last may have an odd length: its final
// byte is taken as the high half of a word padded with zero. A full 65535-byte packet adds at most
// 32768 * 0xffff, which still fits 32 bits.
std::uint32_t ChecksumAdd(std::uint32_t sum, std::span<const std::byte> data) {
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += Get16(data, i);
  if (i < data.size()) sum += std::to_integer<std::uint32_t>(data[i]) << 8;
  return sum;
}

// Repeats because a fold can carry again: 0x1ffff becomes 0x10000, then 1. The result is not
// complemented; callers do that.
std::uint16_t ChecksumFold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// For TCP and UDP packets only, with both new addresses of the packet's own family. With `partial`
// the transport checksum is still to be completed by someone else, so only its pseudo-header part
// is brought up to date.
void RewriteAddresses(std::span<std::byte> packet, const PacketView& view, const netip::AddrPort& source,
                      const netip::AddrPort& destination, bool partial) {
  const size_t alen = view.version == 4 ? 4 : 16;
  const size_t so = AddrOffset(view.version, true), dof = AddrOffset(view.version, false);
  const size_t t = view.transport_offset;
  const bool udp = view.protocol == kProtoUDP;
  const size_t csum = t + (udp ? 6 : 16);
  // Old and new words: source address, destination address, then ports.
  std::array<std::byte, 36> old_words{}, new_words{};
  // The old bytes are gathered before anything is overwritten. The arrays fit two 16-byte
  // addresses and 4 bytes of ports, 36 in all; IPv4 uses the first 12.
  std::memcpy(old_words.data(), packet.data() + so, alen);
  std::memcpy(old_words.data() + alen, packet.data() + dof, alen);
  std::memcpy(old_words.data() + 2 * alen, packet.data() + t, 4);
  PutAddr(packet, so, source.addr());
  PutAddr(packet, dof, destination.addr());
  Put16(packet, t, source.port());
  Put16(packet, t + 2, destination.port());
  std::memcpy(new_words.data(), packet.data() + so, alen);
  std::memcpy(new_words.data() + alen, packet.data() + dof, alen);
  std::memcpy(new_words.data() + 2 * alen, packet.data() + t, 4);
  if (partial) {
    // The field holds the uncomplemented pseudo-header sum: update it as
    // the complement of a checksum, over the addresses only.
    Put16(packet, csum, static_cast<std::uint16_t>(~Get16(packet, csum)));
    // Ports are not in the pseudo-header; they are counted when the sum over the segment is
    // completed. The UDP zero rule is off because this is not yet a final checksum.
    Adjust(packet, csum, std::span(old_words).first(2 * alen), std::span(new_words).first(2 * alen), false);
    Put16(packet, csum, static_cast<std::uint16_t>(~Get16(packet, csum)));
  } else {
    const size_t n = 2 * alen + 4;
    Adjust(packet, csum, std::span(old_words).first(n), std::span(new_words).first(n), udp);
  }
  // The IPv4 header checksum covers the addresses but not the ports; IPv6 has no header checksum.
  if (view.version == 4) {
    Adjust(packet, 10, std::span(old_words).first(2 * alen), std::span(new_words).first(2 * alen), false);
  }
}

namespace {

// Where the maximum-segment-size option's value of a TCP SYN segment sits in
// the transport header `t`; 0 when there is none.
size_t MssAt(std::span<const std::byte> t, const PacketView& view) {
  // The option has a meaning only in segments with the SYN flag, 0x02.
  if (view.protocol != kProtoTCP || (view.tcp_flags & 0x02) == 0) return 0;
  const size_t end = (std::to_integer<size_t>(t[12]) >> 4) * 4;
  // Options start after the fixed 20 bytes. For 01 01 02 04 05 b4 the two padding bytes are
  // stepped over, the option is found at 22, and 24 is returned, where 0x05b4 = 1460 stands. A
  // found value is therefore past 20, which leaves 0 free to mean none.
  for (size_t at = 20; at < end;) {
    const auto kind = std::to_integer<unsigned>(t[at]);
    if (kind == 0) break;  // end of the options
    if (kind == 1) {       // padding
      ++at;
      continue;
    }
    if (at + 1 >= end) break;
    const size_t len = std::to_integer<size_t>(t[at + 1]);
    // The length counts the kind and length bytes, so less than 2 is malformed, and 0 would keep
    // the loop in place.
    if (len < 2 || at + len > end) break;
    if (kind == 2 && len == 4) return at + 2;
    at += len;
  }
  return 0;
}

}  // namespace

std::optional<std::uint16_t> MssOption(std::span<const std::byte> packet, const PacketView& view) {
  const auto t = packet.subspan(view.transport_offset, view.length - view.transport_offset);
  const size_t at = MssAt(t, view);
  if (at == 0) return std::nullopt;
  return Get16(t, at);
}

bool RaiseMss(std::span<std::byte> packet, const PacketView& view, std::uint16_t mss) {
  const auto t = packet.subspan(view.transport_offset, view.length - view.transport_offset);
  const size_t at = MssAt(t, view);
  // Only raises: a value already at or above mss stays, and a segment without the option does not
  // get one.
  if (at == 0 || Get16(t, at) >= mss) return false;
  std::array<std::byte, 2> old = {t[at], t[at + 1]}, now;
  Put16(now, 0, mss);
  Put16(t, at, mss);
  Adjust(t, 16, old, now, false);
  return true;
}

// Turns the request into its reply in place, keeping identifier, sequence number and data. It does
// not look at the type, so the caller must pass an echo request. Swapping the addresses leaves the
// IPv4 header checksum and the ICMPv6 pseudo-header sum as they were, as a sum does not depend on
// order.
void MakeEchoReply(std::span<std::byte> packet, const PacketView& view) {
  const size_t alen = view.version == 4 ? 4 : 16;
  std::array<std::byte, 16> tmp;
  const size_t so = AddrOffset(view.version, true), dof = AddrOffset(view.version, false);
  std::memcpy(tmp.data(), packet.data() + so, alen);
  std::memmove(packet.data() + so, packet.data() + dof, alen);
  std::memcpy(packet.data() + dof, tmp.data(), alen);
  const size_t t = view.transport_offset;
  // Only the word of type and code changes: 0x0800 to 0 for IPv4, 0x8000 to 0x8100 for IPv6 with
  // code 0.
  std::array<std::byte, 2> old_word{packet[t], packet[t + 1]};
  packet[t] = std::byte{view.version == 4 ? std::uint8_t{0} : std::uint8_t{129}};
  std::array<std::byte, 2> new_word{packet[t], packet[t + 1]};
  Adjust(packet, t + 2, old_word, new_word, false);
}

// The payload must not lie in `out`, which is overwritten before the payload is copied. Returns
// false for mixed families or a packet over the limit, which for IPv4 means more than 65507
// payload bytes.
bool BuildUDP(std::vector<std::byte>& out, const netip::AddrPort& source, const netip::AddrPort& destination,
              std::span<const std::byte> payload) {
  const size_t udp_len = 8 + payload.size();
  const size_t h = PutIPHeader(out, source.addr(), destination.addr(), kProtoUDP, udp_len);
  if (h == 0) return false;
  std::span<std::byte> b(out);
  Put16(b, h, source.port());
  Put16(b, h + 2, destination.port());
  Put16(b, h + 4, static_cast<std::uint16_t>(udp_len));
  std::memcpy(b.data() + h + 8, payload.data(), payload.size());
  std::uint32_t sum = PseudoHeaderSum(source.addr(), destination.addr(), kProtoUDP, udp_len);
  std::uint16_t c = static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(sum, b.subspan(h))));
  // The checksum is always filled in, since IPv6 normally requires one; a computed zero is sent as
  // 0xffff.
  Put16(b, h + 6, c == 0 ? 0xffff : c);
  return true;
}

bool BuildICMP(std::vector<std::byte>& out, const netip::Addr& source, const netip::Addr& destination,
               std::span<const std::byte> message) {
  // Anything shorter has no complete ICMP header, and the checksum field at offset 2 must exist.
  if (message.size() < 8) return false;
  const std::uint8_t proto = source.Is4() ? kProtoICMP : kProtoICMPv6;
  const size_t h = PutIPHeader(out, source, destination, proto, message.size());
  if (h == 0) return false;
  std::span<std::byte> b(out);
  std::memcpy(b.data() + h, message.data(), message.size());
  // The message may arrive with a checksum of its own, which must not count towards the new one.
  Put16(b, h + 2, 0);
  // ICMPv6 includes the addresses in its checksum, ICMP for IPv4 does not; a message moved between
  // addresses needs this new sum.
  std::uint32_t sum = source.Is4() ? 0 : PseudoHeaderSum(source, destination, proto, message.size());
  Put16(b, h + 2, static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(sum, b.subspan(h)))));
  return true;
}

}  // namespace harlix::component::tun
