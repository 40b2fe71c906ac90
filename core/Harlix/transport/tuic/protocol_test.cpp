/*
 * Pins the codec to literal bytes, then checks that the readers undo the writers, and drives the
 * defragmenter through orderly and hostile input. Expected wire forms are written as spaced hex
 * text, so a changed field width or order shows up as a byte mismatch. The address tests cover the
 * conversions from connection records, sockets and SOCKS form. The defragmenter tests feed
 * hand-made fragments one at a time and watch both the returned datagram and the count of pending
 * ones. Each test builds its own readers and defragmenters, so no state passes between tests.
 */
#include "Harlix/transport/tuic/protocol.h"

#include <gtest/gtest.h>

#include "Harlix/common/runtime/time_source.h"
#include "Harlix/transport/tuic/defrag.h"

namespace harlix::transport::tuic {
namespace {

// Turns spaced hex text into bytes: "05 01" gives 05, skips the space, then gives 01. A space must
// stand between pairs, not inside one, since two characters are taken at a time. A lone digit at
// the end is dropped by the loop condition, and std::stoi throws when a pair does not start with a
// hex digit.
std::vector<std::byte> Hex(std::string_view hex) {
  std::vector<std::byte> out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::byte>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::vector<std::byte> Bytes(size_t n, std::uint8_t fill) { return std::vector<std::byte>(n, std::byte{fill}); }

Address Ip4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return Address{kAddrIPv4, {a, b, c, d}, port};
}

// Builds the stored form of a domain, with the length byte in front: "abc" becomes 3, 'a', 'b',
// 'c'. The cast wraps above 255, so callers must keep the name within one length byte.
Address Domain(std::string_view name, std::uint16_t port) {
  Address a{kAddrDomain, {static_cast<std::uint8_t>(name.size())}, port};
  a.addr.insert(a.addr.end(), name.begin(), name.end());
  return a;
}

// Every command of both versions against its bytes on the wire.
TEST(TuicCodec, CommandsHaveTheirWireForm) {
  struct Case {
    const char* name;
    std::vector<std::byte> got;
    std::string want;
  };
  std::vector<Case> cases;
  // Each row's writer runs on its own empty vector, because the encoders append and would
  // otherwise leave the bytes of earlier rows in front.
  auto add = [&](const char* name, auto write, std::string want) {
    std::vector<std::byte> out;
    write(out);
    cases.push_back({name, std::move(out), std::move(want)});
  };
  // After version 5 and type 1 come address type 0, length 3, the letters and the port in
  // big-endian order: 443 is 0x01BB.
  add(
      "v5 connect to a three-letter domain", [](auto& o) { WriteConnect(o, Domain("abc", 443), kVer5); },
      "05 01 00 03 616263 01BB");
  // The association id takes two bytes here; the version-4 row below expects four for the same id
  // 7.
  add(
      "v5 dissociate 7", [](auto& o) { WriteDissociate(o, 7, kVer5); }, "05 03 0007");
  add(
      "v5 heartbeat", [](auto& o) { WriteHeartbeat(o, kVer5); }, "05 04");
  add(
      "v4 connect to 10.0.0.1:80", [](auto& o) { WriteConnect(o, Ip4(10, 0, 0, 1, 80), kVer4); },
      "04 01 01 0A000001 0050");
  add(
      "v4 response ok", [](auto& o) { WriteResponse(o, true); }, "04 FF 00");
  add(
      "v4 response failed", [](auto& o) { WriteResponse(o, false); }, "04 FF FF");
  add(
      "v4 dissociate 7", [](auto& o) { WriteDissociate(o, 7, kVer4); }, "04 03 00000007");
  // Fields in order: association 0x0102, packet 0x0304, total 3, index 2, payload length 2, then
  // the address type FF. A version-5 address of type none ends there, so the payload follows at
  // once.
  add(
      "v5 fragment without address",
      [](auto& o) {
        Packet p{0x0102, 0x0304, 3, 2, Address{}, Bytes(2, 0xAA)};
        WritePacket(o, p, kVer5);
      },
      "05 02 0102 0304 03 02 0002 FF AAAA");
  // In version 4 the port is written even when there is no address, unlike the fragment above.
  add(
      "v4 none address still has a port",
      [](auto& o) {
        WriteAddress(o, Address{kAddrNone, {}, 0x1234}, kVer4);
      },
      "FF 1234");
  for (const auto& c : cases) EXPECT_EQ(c.got, Hex(c.want)) << c.name;
}

TEST(TuicCodec, UnfragmentedPacketsOfBothVersions) {
  Packet p{7, 0xBEEF, 1, 0, Ip4(10, 0, 0, 1, 53), Bytes(100, 0x5A)};
  std::vector<std::byte> v5, v4;
  WritePacket(v5, p, kVer5);
  WritePacket(v4, p, kVer4);
  // The version-5 header is 17 bytes: 2 for the command, 2 and 2 for the ids, 1 and 1 for the
  // fragment fields, 2 for the length and 7 for the IPv4 address with its port. With 100 payload
  // bytes that makes 117.
  ASSERT_EQ(v5.size(), 117u);
  EXPECT_EQ(std::vector(v5.begin(), v5.begin() + 17), Hex("05 02 0007 BEEF 01 00 0064 01 0A000001 0035"));
  // Version 4 has a 4-byte association id and neither packet id nor fragment fields: 2 + 4 + 2 + 7
  // = 15 header bytes.
  ASSERT_EQ(v4.size(), 115u);
  EXPECT_EQ(std::vector(v4.begin(), v4.begin() + 15), Hex("04 02 00000007 0064 01 0A000001 0035"));
  // The packet id is left out of the comparison because the version-4 form does not carry it.
  for (auto [bytes, ver] : {std::pair{v5, kVer5}, std::pair{v4, kVer4}}) {
    ByteReader r(bytes);
    auto back = ReadPacket(r, ver);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(back->assoc_id, 7u);
    EXPECT_EQ(back->addr, p.addr);
    EXPECT_EQ(back->data, p.data);
  }
}

TEST(TuicCodec, AuthenticateCarriesUuidAndToken) {
  Authenticate a;
  for (size_t i = 0; i < 16; ++i) a.uuid[i] = static_cast<std::uint8_t>(i);
  a.token = GenTKN("secret");
  std::vector<std::byte> v5, v4;
  WriteAuthenticate(v5, a, kVer5);
  WriteAuthenticate(v4, a, kVer4);
  // 2 header bytes, 16 of UUID and 32 of token; version 4 omits the UUID, which leaves 34.
  ASSERT_EQ(v5.size(), 50u);
  ASSERT_EQ(v4.size(), 34u);
  EXPECT_EQ(std::vector(v4.begin(), v4.begin() + 2), Hex("04 00"));
  for (auto [bytes, ver] : {std::pair{v5, kVer5}, std::pair{v4, kVer4}}) {
    ByteReader r(bytes);
    auto h = ReadCommandHead(r);
    auto back = ReadAuthenticateWithHead(*h, r);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->token, a.token);
    // The version-4 bytes hold no UUID, so there is nothing to compare with a.uuid in that case.
    if (ver == kVer5) {
      EXPECT_EQ(back->uuid, a.uuid);
    }
  }
}

// BLAKE3 of "abc" as the reference implementation's b3sum prints it.
TEST(TuicCodec, VersionFourTokenIsTheBlake3Hash) {
  const auto t = GenTKN("abc");
  std::vector<std::byte> got(reinterpret_cast<const std::byte*>(t.data()),
                             reinterpret_cast<const std::byte*>(t.data()) + t.size());
  EXPECT_EQ(got, Hex("6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"));
}

TEST(TuicCodec, AddressEdgeCases) {
  struct Case {
    const char* name;
    std::string wire;
    std::uint8_t ver;
    Address want;
    size_t left;  // bytes after the address
  };
  // 255 is the longest name one length byte can describe. On the wire it takes the type, the
  // length, the name and a two-byte port, 259 bytes in all.
  Address long_name = Domain(std::string(255, 'x'), 80);
  std::vector<std::byte> long_wire;
  WriteAddress(long_wire, long_name, kVer5);
  ASSERT_EQ(long_wire.size(), 1 + 1 + 255 + 2u);
  ByteReader lr(long_wire);
  auto long_back = ReadAddress(lr, kVer5);
  ASSERT_TRUE(long_back.has_value());
  EXPECT_EQ(*long_back, long_name);

  // Each row also states how many bytes must remain, which shows whether a port was consumed. Type
  // 7 has no known address size, so no address bytes are read: 01 02 is the port and 99 stays.
  const Case cases[] = {
      {"v5 none takes no port", "FF AABB", kVer5, Address{kAddrNone, {}, 0}, 2},
      {"v4 none takes a port", "FF AABB", kVer4, Address{kAddrNone, {}, 0xAABB}, 0},
      {"unknown type 7 reads a port", "07 0102 99", kVer5, Address{7, {}, 0x0102}, 1},
      {"empty domain", "00 00 0050", kVer5, Address{kAddrDomain, {0}, 80}, 0},
  };
  for (const auto& c : cases) {
    // The bytes need a name of their own, since the reader keeps a span and would dangle over a
    // temporary vector.
    const auto wire = Hex(c.wire);
    ByteReader r(wire);
    auto a = ReadAddress(r, c.ver);
    ASSERT_TRUE(a.has_value()) << c.name;
    EXPECT_EQ(*a, c.want) << c.name;
    EXPECT_EQ(r.Remaining(), c.left) << c.name;
  }
}

TEST(TuicCodec, ReadersTestTheTypeNotTheVersion) {
  // The first byte says version 4, but the fields behind it are laid out for version 5:
  // association 1, packet 2, one fragment, index 0, length 0, no address.
  const auto v4_packet = Hex("04 02 0001 0002 01 00 0000 FF");
  ByteReader r1(v4_packet);
  auto h1 = ReadCommandHead(r1);
  // The header's version picks the body layout. As version 4 the same bytes would start with
  // association 0x00010002 and length 0x0100.
  h1->ver = kVer5;
  EXPECT_TRUE(ReadPacketWithHead(*h1, r1).has_value());

  const auto connect = Hex("05 01 01 0A000001 0050");
  ByteReader r2(connect);
  auto h2 = ReadCommandHead(r2);
  auto p = ReadPacketWithHead(*h2, r2);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "error command type: Connect");
  EXPECT_EQ(CommandTypeString(9, kVer5), "UnknowCommand: 0x9");
  EXPECT_EQ(CommandTypeString(255, kVer4), "Response");

  // A short datagram fails; bytes past the payload are ignored.
  const auto short_packet = Hex("05 02 0001 0002 01 00 0005 FF AABB");
  // The length field promises 5 payload bytes and two follow, so the read must fail rather than
  // return a short payload.
  ByteReader r3(short_packet);
  EXPECT_FALSE(ReadPacket(r3, kVer5).has_value());
  const auto long_packet = Hex("05 02 0001 0002 01 00 0001 FF AA BBCC");
  ByteReader r4(long_packet);
  auto ok = ReadPacket(r4, kVer5);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->data, Hex("AA"));
}

TEST(TuicCodec, AddressesFromRecordsAndSockets) {
  constant::Metadata empty;
  empty.dst_port = 80;
  // A record with neither host nor IP still yields an address: a domain whose single byte is the
  // length 0.
  EXPECT_EQ(*NewAddress(empty), (Address{kAddrDomain, {0}, 80}));
  constant::Metadata named;
  named.host = "example.org";
  named.dst_ip = *netip::Addr::Parse("192.0.2.1");
  named.dst_port = 443;
  // The host text wins even though the record also has an IP.
  EXPECT_EQ(NewAddress(named)->type, kAddrDomain);
  constant::Metadata too_long;
  // One more character than the length byte can express, so the conversion fails instead of
  // wrapping to 0.
  too_long.host = std::string(256, 'a');
  EXPECT_FALSE(NewAddress(too_long).has_value());

  auto mapped = NewAddressAddrPort(*netip::AddrPort::Parse("[::ffff:192.0.2.1]:80"));
  EXPECT_EQ(mapped, Ip4(0xC0, 0, 2, 1, 80));
  auto by_name = NewAddressNetAddr(net::SocketAddr("udp", "dns.test", 53));
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(*by_name, Domain("dns.test", 53));
  EXPECT_EQ(Domain("dns.test", 53).String(), "dns.test:53");
  EXPECT_EQ((Address{kAddrIPv6, std::vector<std::uint8_t>(16, 0), 1}).String(), "[::]:1");
  // An IPv4 address needs four bytes; with two, the text form reports an invalid address.
  EXPECT_EQ((Address{kAddrIPv4, {1, 2}, 1}).String(), "invalid AddrPort");

  // A reply from a domain reads as that domain, not as raw address bytes.
  const auto src = SourceAddr(Domain("dns.test", 53));
  EXPECT_EQ(src.Host(), "dns.test");
  EXPECT_EQ(src.Port(), 53);
  EXPECT_EQ(SourceAddr(Ip4(10, 0, 0, 1, 53)).String(), "10.0.0.1:53");

  // The SOCKS form renumbers the types: a domain goes from 0 to 3 while IPv4 stays 1. The length
  // byte, the name and the big-endian port follow.
  EXPECT_EQ(SocksAddr(Domain("ab", 1)), (std::vector<std::uint8_t>{3, 2, 'a', 'b', 0, 1}));
  EXPECT_EQ(SocksAddr(Ip4(1, 2, 3, 4, 2)), (std::vector<std::uint8_t>{1, 1, 2, 3, 4, 0, 2}));
}

// Makes a fragment of association 1. Index 0 alone carries the destination, as on the wire, so a
// joined datagram must take its address from that fragment.
Packet Frag(std::uint16_t pkt, std::uint8_t total, std::uint8_t id, std::vector<std::byte> data) {
  Packet p;
  p.assoc_id = 1;
  p.pkt_id = pkt;
  p.frag_total = total;
  p.frag_id = id;
  if (id == 0) p.addr = Ip4(10, 0, 0, 1, 53);
  p.data = std::move(data);
  return p;
}

TEST(TuicDefragger, JoinsFragmentsInAnyOrder) {
  Defragger d;
  // The indexes arrive as 2, 0, 0, 3, 1. Valid ones are 0 to 2, so neither the repeat nor index 3
  // may count towards the total of three.
  EXPECT_FALSE(d.Feed(Frag(9, 3, 2, Bytes(3, 0xCC))));
  EXPECT_FALSE(d.Feed(Frag(9, 3, 0, Bytes(5, 0xAA))));
  EXPECT_FALSE(d.Feed(Frag(9, 3, 0, Bytes(5, 0xAA))));  // duplicate
  EXPECT_FALSE(d.Feed(Frag(9, 3, 3, Bytes(1, 0xDD))));  // index beyond the total
  auto whole = d.Feed(Frag(9, 3, 1, Bytes(4, 0xBB)));
  ASSERT_TRUE(whole.has_value());
  std::vector<std::byte> want = Bytes(5, 0xAA);
  // The payload must follow the index order, not the arrival order: 5 bytes AA, 4 BB, 3 CC.
  for (auto b : {Bytes(4, 0xBB), Bytes(3, 0xCC)}) want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(whole->data, want);
  EXPECT_EQ(whole->addr, Ip4(10, 0, 0, 1, 53));
  // A joined datagram presents itself as an unfragmented one.
  EXPECT_EQ(whole->frag_total, 1);
  EXPECT_EQ(d.Pending(), 0u);
}

TEST(TuicDefragger, AnotherTotalStartsOver) {
  Defragger d;
  EXPECT_FALSE(d.Feed(Frag(4, 2, 0, Bytes(1, 1))));
  // Same packet id, but the total changes from 2 to 3, so the fragment held so far is discarded.
  // Had it been kept, the next call would already complete indexes 0, 1 and 2; instead index 0
  // must come again.
  EXPECT_FALSE(d.Feed(Frag(4, 3, 1, Bytes(1, 2))));
  EXPECT_FALSE(d.Feed(Frag(4, 3, 2, Bytes(1, 3))));
  auto whole = d.Feed(Frag(4, 3, 0, Bytes(1, 1)));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->data, Hex("010203"));
}

TEST(TuicDefragger, PendingDatagramsAreBoundedAndExpire) {
  SimulatedClock clock;
  Defragger d;
  // Each id gets the second half of a two-part datagram, so none completes and the pending count
  // runs into its bound.
  for (std::uint16_t id = 0; id < 1000; ++id) d.Feed(Frag(id, 2, 1, Bytes(1000, 0)));
  EXPECT_EQ(d.Pending(), Defragger::kMaxPending);
  // The newest ids were kept.
  EXPECT_TRUE(d.Feed(Frag(999, 2, 0, Bytes(1, 0))).has_value());
  clock.Advance(Defragger::kExpiry + std::chrono::seconds(1));
  // An expired bag is gone: the matching fragment starts a new one.
  EXPECT_FALSE(d.Feed(Frag(998, 2, 0, Bytes(1, 0))).has_value());
  EXPECT_EQ(d.Pending(), 1u);
}

TEST(TuicDefragger, RefusesJoinedDatagramsBeyondUdp) {
  Defragger d;
  // Either half of 40000 bytes would fit, but the joined 80000 exceed what a UDP datagram can
  // hold. The refused datagram must also leave the pending set.
  for (std::uint8_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(d.Feed(Frag(1, 2, i, Bytes(40000, 0))).has_value());
  }
  EXPECT_EQ(d.Pending(), 0u);
}

}  // namespace
}  // namespace harlix::transport::tuic
