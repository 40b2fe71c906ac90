/*
 * Builds small IPv4 and IPv6 packets, passes them through the parser, the in-place rewriters and
 * the builders, and judges the outcome by summing whole headers and segments again. TCP segments
 * borrow the IP header of a UDP packet, and their lengths and checksums are filled in last, once
 * more after options are added. A parsed view keeps the addresses it was read with, so a full
 * transport check after an address change needs a fresh parse. The remaining tests drive the TCP
 * port table through reuse, eviction, renewal and overload. No state is shared between tests.
 */
#include "Harlix/component/tun/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Harlix/component/tun/tcp_nat.h"

namespace harlix::component::tun {
namespace {

// The parse result is dereferenced unchecked, so pass only well-formed literals, with IPv6
// addresses in brackets.
netip::AddrPort AP(std::string_view s) { return *netip::AddrPort::Parse(s); }

// Takes ints so that call sites can mix numbers, characters and conditional values without casts;
// values must fit in a byte.
std::vector<std::byte> Bytes(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int b : v) out.push_back(std::byte(b));
  return out;
}

// The Internet checksum of a whole header or pseudo-header-plus-segment is
// zero when it is right.
bool IPv4HeaderValid(std::span<const std::byte> p) {
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24 with one word
  // of options.
  const size_t ihl = (std::to_integer<size_t>(p[0]) & 0x0f) * 4;
  // ChecksumFold returns the sum before complementing, so a header summed together with its own
  // checksum gives 0xffff here, the complement of zero.
  return ChecksumFold(ChecksumAdd(0, p.first(ihl))) == 0xffff;
}

// Sums the pseudo-header from the addresses in `v`, not from the packet, so `v` must come from a
// parse made after the last address change. It does not fit ICMP over IPv4, whose checksum has no
// pseudo-header.
bool TransportValid(std::span<const std::byte> p, const PacketView& v) {
  // The segment ends at the packet's own length, which keeps padding after it out of both the sum
  // and the length term.
  const auto seg = p.subspan(v.transport_offset, v.length - v.transport_offset);
  std::uint32_t sum = ChecksumAdd(0, std::as_bytes(std::span(v.source.addr().data(), v.source.addr().BitLen() / 8)));
  sum = ChecksumAdd(sum, std::as_bytes(std::span(v.destination.addr().data(), v.destination.addr().BitLen() / 8)));
  sum += v.protocol + seg.size();
  return ChecksumFold(ChecksumAdd(sum, seg)) == 0xffff;
}

// Sets the lengths and checksums of a TCP segment built by hand.
void FinishTcp(std::vector<std::byte>& p, const netip::AddrPort& src, const netip::AddrPort& dst) {
  // Assumes an IP header without options or extension headers, which is what TcpPacket copies from
  // the UDP builder.
  const size_t h = src.addr().Is4() ? 20 : 40;
  const size_t total = p.size();
  if (h == 20) {
    p[2] = std::byte(total >> 8), p[3] = std::byte(total & 0xff);
    p[9] = std::byte{kProtoTCP};
    // The copied checksum belongs to the UDP packet. It must be zero while the header is summed,
    // or the old value would be counted into the new one.
    p[10] = p[11] = std::byte{0};
    const auto c = static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(0, std::span(p).first(20))));
    p[10] = std::byte(c >> 8), p[11] = std::byte(c & 0xff);
  } else {
    // IPv6 stores the length after its fixed 40-byte header, not the total, and has no header
    // checksum to refresh.
    const size_t len = total - 40;
    p[4] = std::byte(len >> 8), p[5] = std::byte(len & 0xff);
    p[6] = std::byte{kProtoTCP};
  }
  // The TCP checksum sits 16 bytes into its header. Clearing it first lets this function run again
  // on a segment it has already finished.
  p[h + 16] = p[h + 17] = std::byte{0};
  const auto seg = std::span(p).subspan(h);
  std::uint32_t sum = ChecksumAdd(0, std::as_bytes(std::span(src.addr().data(), src.addr().BitLen() / 8)));
  sum = ChecksumAdd(sum, std::as_bytes(std::span(dst.addr().data(), dst.addr().BitLen() / 8)));
  sum += kProtoTCP + seg.size();
  const auto c = static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(sum, seg)));
  p[h + 16] = std::byte(c >> 8), p[h + 17] = std::byte(c & 0xff);
}

// A TCP segment built by hand: the UDP builder makes the IP header and the
// checksum routine the TCP one, so rewrites can be checked against them.
std::vector<std::byte> TcpPacket(const netip::AddrPort& src, const netip::AddrPort& dst, std::string_view payload) {
  std::vector<std::byte> udp;
  // Only the IP header of this packet is kept; its length, protocol and checksum still describe
  // UDP until FinishTcp overwrites them.
  EXPECT_TRUE(BuildUDP(udp, src, dst, std::as_bytes(std::span(payload.data(), payload.size()))));
  const size_t h = src.addr().Is4() ? 20 : 40;
  std::vector<std::byte> p(udp.begin(), udp.begin() + h);
  std::vector<std::byte> tcp(20, std::byte{0});
  tcp[0] = std::byte(src.port() >> 8), tcp[1] = std::byte(src.port() & 0xff);
  tcp[2] = std::byte(dst.port() >> 8), tcp[3] = std::byte(dst.port() & 0xff);
  // The high nibble is the header length in words: 5 * 4 = 20 bytes, no options. The next byte,
  // 0x18, sets PSH and ACK, so the default segment is no SYN.
  tcp[12] = std::byte{0x50};
  tcp[13] = std::byte{0x18};
  p.insert(p.end(), tcp.begin(), tcp.end());
  for (char c : payload) p.push_back(std::byte(c));
  FinishTcp(p, src, dst);
  EXPECT_TRUE(ParsePacket(p));
  return p;
}

TEST(ParsePacketTest, ReadsTheHeadersOfWellFormedPackets) {
  std::vector<std::byte> udp;
  ASSERT_TRUE(BuildUDP(udp, AP("198.18.0.1:5000"), AP("10.0.0.1:53"), Bytes({1, 2, 3})));
  auto v = ParsePacket(udp);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->protocol, kProtoUDP);
  EXPECT_EQ(v->source, AP("198.18.0.1:5000"));
  EXPECT_EQ(v->destination, AP("10.0.0.1:53"));
  EXPECT_EQ(v->Payload(udp).size(), 3u);
  EXPECT_TRUE(IPv4HeaderValid(udp));
  EXPECT_TRUE(TransportValid(udp, *v));

  ASSERT_TRUE(BuildUDP(udp, AP("[fdfe::1]:5000"), AP("[2001:db8::53]:53"), Bytes({9})));
  v = ParsePacket(udp);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->version, 6);
  EXPECT_EQ(v->destination, AP("[2001:db8::53]:53"));
  EXPECT_TRUE(TransportValid(udp, *v));
}

// Every malformed form is refused rather than read past its end.
TEST(ParsePacketTest, RefusesMalformedPackets) {
  std::vector<std::byte> good;
  // The base packet is 20 + 8 + 4 = 32 bytes, which is what the cases play against: a header
  // length of 0x4f claims 60 bytes, a total length byte of 0xff claims 255, and a UDP length of
  // 0x40 claims 64 where 12 remain.
  ASSERT_TRUE(BuildUDP(good, AP("198.18.0.1:5000"), AP("10.0.0.1:53"), Bytes({1, 2, 3, 4})));
  struct Case {
    const char* name;
    std::function<void(std::vector<std::byte>&)> spoil;
  } cases[] = {
      {"empty", [](auto& p) { p.clear(); }},
      {"truncated ip header", [](auto& p) { p.resize(12); }},
      {"version 5", [](auto& p) { p[0] = std::byte{0x55}; }},
      {"header length below 20", [](auto& p) { p[0] = std::byte{0x44}; }},
      {"header length past the packet", [](auto& p) { p[0] = std::byte{0x4f}; }},
      {"total length past the bytes", [](auto& p) { p[3] = std::byte{0xff}; }},
      {"total length below the header", [](auto& p) { p[2] = std::byte{0}, p[3] = std::byte{10}; }},
      {"more fragments", [](auto& p) { p[6] = std::byte{0x20}; }},
      {"fragment offset", [](auto& p) { p[7] = std::byte{0x01}; }},
      {"udp length past the datagram", [](auto& p) { p[25] = std::byte{0x40}; }},
      {"udp length below its header", [](auto& p) { p[25] = std::byte{0x04}; }},
      {"truncated udp header", [](auto& p) { p.resize(24), p[2] = std::byte{0}, p[3] = std::byte{24}; }},
      {"unknown protocol", [](auto& p) { p[9] = std::byte{47}; }},
      {"icmp over ipv6 numbering", [](auto& p) { p[9] = std::byte{kProtoICMPv6}; }},
  };
  for (const auto& c : cases) {
    // A fresh copy per case, so a refusal comes from that case's change alone.
    auto p = good;
    c.spoil(p);
    EXPECT_FALSE(ParsePacket(p)) << c.name;
  }
  // The segment is 20 + 1 = 21 bytes. Byte 32 is the IP header's 20 plus 12, where the TCP data
  // offset sits in the high nibble.
  auto tcp = TcpPacket(AP("198.18.0.1:5000"), AP("10.0.0.1:80"), "x");
  tcp[32] = std::byte{0x40};  // data offset 16 bytes
  EXPECT_FALSE(ParsePacket(tcp)) << "tcp data offset below 20";
  tcp[32] = std::byte{0xf0};  // 60 bytes, past the segment
  EXPECT_FALSE(ParsePacket(tcp)) << "tcp data offset past the segment";
}

// IP options are skipped over; trailing bytes past the total length are not
// part of the packet.
TEST(ParsePacketTest, HonoursOptionsAndTotalLength) {
  std::vector<std::byte> udp;
  ASSERT_TRUE(BuildUDP(udp, AP("198.18.0.1:5000"), AP("10.0.0.1:53"), Bytes({7, 7})));
  std::vector<std::byte> opt(udp.begin(), udp.begin() + 20);
  opt.insert(opt.end(), 4, std::byte{1});  // four NOP options
  opt.insert(opt.end(), udp.begin() + 20, udp.end());
  // Six words make the header 24 bytes. The header checksum is left as it was, so this test also
  // expects the parser to accept a stale one.
  opt[0] = std::byte{0x46};
  // The total length grows with the options, from 20 + 8 + 2 = 30 to 34; the low byte alone can
  // hold that.
  opt[3] = std::byte(std::to_integer<int>(opt[3]) + 4);
  opt.push_back(std::byte{0xee});  // padding past the total length
  auto v = ParsePacket(opt);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->transport_offset, 24u);
  // The buffer holds 35 bytes and the packet 34, so the padding byte must not show up in the
  // length or the payload.
  EXPECT_EQ(v->length, opt.size() - 1);
  EXPECT_EQ(v->Payload(opt).size(), 2u);
}

TEST(RewriteTest, KeepsEveryChecksumValid) {
  struct Case {
    netip::AddrPort src, dst, new_src, new_dst;
  } cases[] = {
      {AP("198.18.0.1:40000"), AP("10.203.0.1:80"), AP("198.18.0.2:10007"), AP("198.18.0.1:39999")},
      {AP("[fdfe:dcba:9876::1]:40000"), AP("[2001:db8::1]:443"), AP("[fdfe:dcba:9876::2]:10001"),
       AP("[fdfe:dcba:9876::1]:1")},
  };
  for (const auto& c : cases) {
    auto p = TcpPacket(c.src, c.dst, "hello, rewrite");
    auto v = ParsePacket(p);
    // Establishes that the packet was right beforehand, so a bad sum later points at the rewrite.
    ASSERT_TRUE(v && TransportValid(p, *v));
    RewriteAddresses(p, *v, c.new_src, c.new_dst);
    // The old view still names the old addresses; checking with it would sum the wrong
    // pseudo-header.
    auto w = ParsePacket(p);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->source, c.new_src);
    EXPECT_EQ(w->destination, c.new_dst);
    EXPECT_TRUE(TransportValid(p, *w)) << c.src.String();
    if (w->version == 4) {
      EXPECT_TRUE(IPv4HeaderValid(p));
    }

    std::vector<std::byte> udp;
    // Five payload bytes make a 13-byte datagram, so the sum also has to deal with an odd last
    // byte.
    ASSERT_TRUE(BuildUDP(udp, c.src, c.dst, Bytes({1, 2, 3, 4, 5})));
    v = ParsePacket(udp);
    RewriteAddresses(udp, *v, c.new_src, c.new_dst);
    w = ParsePacket(udp);
    ASSERT_TRUE(w);
    EXPECT_TRUE(TransportValid(udp, *w));
  }
}

// An offloaded segment's checksum field holds the uncomplemented
// pseudo-header sum; after the rewrite it holds the new one.
TEST(RewriteTest, PartialChecksumFollowsThePseudoHeader) {
  // Covers addresses, protocol and segment length but no ports, and leaves the sum uncomplemented,
  // as an offloaded checksum field holds it.
  auto pseudo = [](const netip::AddrPort& s, const netip::AddrPort& d, size_t len) {
    std::uint32_t sum = ChecksumAdd(0, std::as_bytes(std::span(s.addr().data(), s.addr().BitLen() / 8)));
    sum = ChecksumAdd(sum, std::as_bytes(std::span(d.addr().data(), d.addr().BitLen() / 8)));
    return ChecksumFold(sum + kProtoTCP + static_cast<std::uint32_t>(len));
  };
  for (auto [src, dst] :
       {std::pair{"198.18.0.1:40000", "10.203.0.1:80"}, std::pair{"[fdfe::1]:1", "[2001:db8::1]:2"}}) {
    auto p = TcpPacket(AP(src), AP(dst), "payload bytes");
    auto v = ParsePacket(p);
    ASSERT_TRUE(v);
    const size_t len = v->length - v->transport_offset, at = v->transport_offset + 16;
    // Replaces the finished checksum that TcpPacket stored, putting the segment in the state an
    // offloading device hands over.
    const std::uint16_t field = pseudo(AP(src), AP(dst), len);
    p[at] = std::byte(field >> 8), p[at + 1] = std::byte(field & 0xff);
    // The ports change along with the addresses, yet the expected sum has no port in it, so
    // counting the port change into a partial field would fail here.
    const auto ns = v->version == 4 ? AP("198.18.0.2:10001") : AP("[fdfe::2]:10001");
    const auto nd = v->version == 4 ? AP("198.18.0.1:5555") : AP("[fdfe::1]:5555");
    RewriteAddresses(p, *v, ns, nd, /*partial=*/true);
    const std::uint16_t got =
        static_cast<std::uint16_t>((std::to_integer<unsigned>(p[at]) << 8) | std::to_integer<unsigned>(p[at + 1]));
    EXPECT_EQ(got, pseudo(ns, nd, len)) << src;
    // Only the transport checksum is partial; the IPv4 header checksum must be complete even then.
    if (v->version == 4) {
      EXPECT_TRUE(IPv4HeaderValid(p));
    }
  }
}

// An empty TCP segment with `flags` and the header options `options`.
std::vector<std::byte> WithOptions(const netip::AddrPort& src, const netip::AddrPort& dst, std::uint8_t flags,
                                   const std::vector<int>& options) {
  auto p = TcpPacket(src, dst, "");
  const size_t h = src.addr().Is4() ? 20 : 40;
  // Eight option bytes give (5 + 2) << 4 = 0x70, a 28-byte header. A count that is not a multiple
  // of 4 would be rounded down and leave option bytes counted as payload.
  p[h + 12] = std::byte((5 + options.size() / 4) << 4);
  p[h + 13] = std::byte{flags};
  // Appending works because the segment has no payload: the bytes directly after the fixed header
  // become its options.
  for (int o : options) p.push_back(std::byte(o));
  // The length, flags and contents have changed since TcpPacket finished the segment, so its
  // checksums are stale until this second pass.
  FinishTcp(p, src, dst);
  return p;
}

// The maximum segment size a SYN offers is raised, never lowered, and the
// segment stays valid; other segments and SYNs without the option are left.
TEST(RaiseMssTest, ReadsAndRaisesTheOfferOfASynOnly) {
  struct Case {
    std::uint8_t flags;
    std::vector<int> options;  // after the fixed header, a multiple of 4
    int offered;               // what MssOption reads, 0: nothing
    std::uint16_t to;
    int want;  // the offer afterwards, -1: unchanged segment
  } cases[] = {
      {0x12, {1, 1, 2, 4, 0x05, 0xb4, 0, 0}, 1460, 8960, 8960},  // SYN-ACK offering 1460, after padding
      {0x02, {2, 4, 0x05, 0xb4, 1, 3, 3, 1}, 1460, 8960, 8960},  // SYN, the option first
      {0x12, {2, 4, 0x23, 0x00, 1, 1, 1, 0}, 8960, 1460, -1},    // already above
      {0x10, {2, 4, 0x05, 0xb4}, 0, 8960, -1},                   // no SYN
      {0x12, {1, 3, 3, 7}, 0, 8960, -1},                         // no such option
      {0x12, {2, 9, 0x05, 0xb4}, 0, 8960, -1},                   // a length past the header
  };
  for (const auto& c : cases) {
    for (const char* pair : {"10.0.0.1:80 10.0.0.2:1000", "[fd00::1]:80 [fd00::2]:1000"}) {
      const std::string text(pair);
      const auto space = text.find(' ');
      auto p = WithOptions(AP(text.substr(0, space)), AP(text.substr(space + 1)), c.flags, c.options);
      auto v = ParsePacket(p);
      ASSERT_TRUE(v);
      ASSERT_TRUE(TransportValid(p, *v));
      // The whole packet is kept so that a refused raise can be shown to leave every byte alone,
      // checksum included.
      const auto before = p;
      // The value is big-endian: 0x05, 0xb4 reads as 1460. An absent result counts as 0, which no
      // row uses as a real offer.
      EXPECT_EQ(MssOption(p, *v).value_or(0), c.offered) << pair;
      const bool changed = RaiseMss(p, *v, c.to);
      EXPECT_EQ(changed, c.want >= 0) << pair;
      if (c.want < 0) {
        EXPECT_EQ(p, before);
        continue;
      }
      // Skips the 20 fixed bytes, two padding bytes when the row starts with them, then the
      // option's kind and length: 24 for the first row, 22 for the second. Only rows that were
      // raised get here.
      const size_t at = v->transport_offset + 20 + (c.options[0] == 1 ? 2 : 0) + 2;
      EXPECT_EQ((std::to_integer<int>(p[at]) << 8) | std::to_integer<int>(p[at + 1]), c.want);
      EXPECT_TRUE(TransportValid(p, *v)) << pair;
    }
  }
}

TEST(EchoTest, ReplyIsAValidEchoReply) {
  for (auto [src, dst] : {std::pair{"198.18.0.1", "198.18.9.9"}, std::pair{"fdfe::1", "2001:db8::9"}}) {
    const auto s = *netip::Addr::Parse(src), d = *netip::Addr::Parse(dst);
    const bool v4 = s.Is4();
    std::vector<std::byte> p;
    // Type 8 or 128 by family, code 0, a zero checksum for the builder to fill in, identifier
    // 0x1234, sequence 1 and two data bytes.
    ASSERT_TRUE(BuildICMP(p, s, d, Bytes({v4 ? 8 : 128, 0, 0, 0, 0x12, 0x34, 0, 1, 'a', 'b'})));
    auto v = ParsePacket(p);
    ASSERT_TRUE(v);
    MakeEchoReply(p, *v);
    auto r = ParsePacket(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->icmp_type, v4 ? 0 : 129);
    EXPECT_EQ(r->source.addr(), d);
    EXPECT_EQ(r->destination.addr(), s);
    EXPECT_EQ(r->icmp_id, 0x1234);
    const auto msg = std::span(p).subspan(r->transport_offset);
    std::uint32_t sum = 0;
    // ICMPv6 includes the pseudo-header in its checksum while ICMP over IPv4 sums the message
    // alone, so the sum starts from zero there. The reply's source is `d`, though the order of
    // addresses does not affect the sum.
    if (!v4) {
      sum = ChecksumAdd(0, std::as_bytes(std::span(d.data(), 16)));
      sum = ChecksumAdd(sum, std::as_bytes(std::span(s.data(), 16)));
      sum += kProtoICMPv6 + msg.size();
    }
    EXPECT_EQ(ChecksumFold(ChecksumAdd(sum, msg)), 0xffff) << src;
    if (v4) {
      EXPECT_TRUE(IPv4HeaderValid(p));
    }
  }
}

TEST(TcpNatTest, MapsBothWaysAndEvictsTheLongestIdle) {
  // Room for three connections with ports counted from 20000; the last two checks probe 19999 and
  // 20003, just outside that range.
  TcpNat nat(3, 20000);
  const auto c = AP("198.18.0.1:1"), d = AP("10.0.0.1:80");
  const auto p1 = nat.Lookup(c, d);
  EXPECT_EQ(nat.Lookup(c, d), p1);  // the same connection keeps its port
  const auto p2 = nat.Lookup(AP("198.18.0.1:2"), d);
  const auto p3 = nat.Lookup(AP("198.18.0.1:3"), d);
  EXPECT_NE(p1, p2);
  EXPECT_NE(p2, p3);
  ASSERT_TRUE(nat.ByPort(p1));  // refreshes the first: the second is now the longest idle
  EXPECT_EQ(nat.ByPort(p1)->destination, d);
  const auto p4 = nat.Lookup(AP("198.18.0.1:4"), d);
  // The full table hands the evicted connection's port to the newcomer, so from here on that port
  // must translate to the new client only.
  EXPECT_EQ(p4, p2);
  EXPECT_EQ(nat.Size(), 3u);
  EXPECT_EQ(nat.ByPort(p2)->source, AP("198.18.0.1:4"));
  EXPECT_EQ(nat.ByPort(p1)->source, c);
  EXPECT_FALSE(nat.ByPort(19999));
  EXPECT_FALSE(nat.ByPort(20003));
}

// A new connection between the same two ends gets another port, and the old
// port no longer translates back; the table does not grow.
TEST(TcpNatTest, RenewGivesANewPortAndForgetsTheOld) {
  TcpNat nat(4, 20000);
  const auto c = AP("198.18.0.1:1"), d = AP("10.0.0.1:80");
  const auto old = nat.Lookup(c, d);
  const auto renewed = nat.Renew(c, d);
  EXPECT_NE(renewed, old);
  // The stack drops a listener segment whose port has no mapping, so leftovers of the old
  // connection cannot reach the new one.
  EXPECT_FALSE(nat.ByPort(old));
  ASSERT_TRUE(nat.ByPort(renewed));
  EXPECT_EQ(nat.ByPort(renewed)->source, c);
  // A later lookup must find the renewed entry; returning the old port or a third one would split
  // the connection.
  EXPECT_EQ(nat.Lookup(c, d), renewed);
  EXPECT_EQ(nat.Size(), 1u);
  // Renewing a pair never seen is a plain lookup.
  const auto other = nat.Renew(AP("198.18.0.1:2"), d);
  EXPECT_NE(other, renewed);
  EXPECT_EQ(nat.Size(), 2u);
}

// A flood of new connections never grows the table past its bound.
TEST(TcpNatTest, FloodStaysBounded) {
  TcpNat nat(1000);
  // 50000 stays below 65536, so each pass has its own client port and counts as a new connection.
  for (int i = 0; i < 50000; ++i) {
    nat.Lookup(netip::AddrPort(*netip::Addr::Parse("198.18.0.1"), static_cast<std::uint16_t>(i)), AP("10.0.0.1:80"));
  }
  // Exactly the capacity: evictions make room one at a time, and the table stays full.
  EXPECT_EQ(nat.Size(), 1000u);
}

}  // namespace
}  // namespace harlix::component::tun
