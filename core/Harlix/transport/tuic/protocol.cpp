/*
 * Converts TUIC commands of versions 4 and 5 to and from bytes. Writers append to a vector;
 * readers take fields from a ByteReader, first the two-byte head and then the body that fits its
 * type, with the version choosing the layout. The two coroutines read just enough from a stream
 * and then use the same parsers. The rest converts addresses between the wire form, metadata,
 * socket addresses and the SOCKS form.
 */
#include "Harlix/transport/tuic/protocol.h"

#include <algorithm>
#include <cstring>

#include "Harlix/common/errors/format.h"
#include "Harlix/transport/shadowsocks/blake3/blake3.h"

namespace harlix::transport::tuic {
namespace {

void Put8(std::vector<std::byte>& out, std::uint8_t v) { out.push_back(static_cast<std::byte>(v)); }
// High byte first: 0x1234 is written as 0x12, 0x34. Put32 builds on this, so it keeps the same
// order.
void Put16(std::vector<std::byte>& out, std::uint16_t v) {
  Put8(out, static_cast<std::uint8_t>(v >> 8));
  Put8(out, static_cast<std::uint8_t>(v));
}
void Put32(std::vector<std::byte>& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v >> 16));
  Put16(out, static_cast<std::uint16_t>(v));
}
void PutBytes(std::vector<std::byte>& out, std::span<const std::uint8_t> b) {
  const auto* p = reinterpret_cast<const std::byte*>(b.data());
  out.insert(out.end(), p, p + b.size());
}

// Version 4 has no "none" address: every type carries a port.
bool HasPort(std::uint8_t type, std::uint8_t ver) { return ver == kVer4 || type != kAddrNone; }

// The address bytes that follow the type byte (a domain's length byte
// counts as the first of them, so 1 is the minimum to learn its length).
size_t FixedAddrSize(std::uint8_t type) {
  switch (type) {
    case kAddrIPv4:
      return 4;
    case kAddrIPv6:
      return 16;
    // A domain lands here too; ReadAddress and ReadConnectBody replace the zero with the value of
    // its length byte.
    default:
      return 0;
  }
}

std::string HostPort(const std::string& host, std::uint16_t port) {
  // A colon means an IPv6 literal, whose brackets keep the port apart: ::1 with port 443 gives
  // [::1]:443.
  if (host.find(':') != std::string::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

}  // namespace

std::string CommandTypeString(std::uint8_t type, std::uint8_t ver) {
  static constexpr const char* kNames[] = {"Authenticate", "Connect", "Packet", "Dissociate", "Heartbeat"};
  // The type byte is the index, so the order of the names must follow the command numbers from 0
  // to 4.
  if (type < std::size(kNames)) return kNames[type];
  if (type == kResponse && ver == kVer4) return "Response";
  return Sprintf("UnknowCommand: %#x", type);
}

Error ErrCommandType(std::uint8_t type, std::uint8_t ver) {
  return Errorf("error command type: %s", CommandTypeString(type, ver));
}

std::string Address::String() const {
  if (type == kAddrDomain) {
    // The first byte of a domain address is its length, not part of the name. The test for empty
    // keeps begin() + 1 within the vector.
    const std::string name = addr.empty() ? "" : std::string(addr.begin() + 1, addr.end());
    return HostPort(name, port);
  }
  // From here the length of the address decides the form, not its type.
  if (addr.size() == 4) {
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), addr.data(), 4);
    return netip::AddrPort(netip::Addr::From4(b), port).String();
  }
  if (addr.size() == 16) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), addr.data(), 16);
    return netip::AddrPort(netip::Addr::From16(b), port).String();
  }
  return "invalid AddrPort";
}

Result<Address> NewAddress(const constant::Metadata& m) {
  Address a;
  a.port = m.dst_port;
  // A host name wins over an IP. With neither, the result is a domain of length zero, stored as a
  // single 0 byte.
  if (!m.host.empty() || !m.dst_ip.IsValid()) {
    // The length byte cannot say more than 255; DNS names never need it.
    if (m.host.size() > 255) return Fail(Errorf("tuic: host name of %d bytes is too long", m.host.size()));
    a.type = kAddrDomain;
    a.addr.push_back(static_cast<std::uint8_t>(m.host.size()));
    a.addr.insert(a.addr.end(), m.host.begin(), m.host.end());
  } else if (m.dst_ip.Is4()) {
    a.type = kAddrIPv4;
    const auto b = m.dst_ip.As4();
    a.addr.assign(b.begin(), b.end());
  } else {
    a.type = kAddrIPv6;
    const auto b = m.dst_ip.As16();
    a.addr.assign(b.begin(), b.end());
  }
  return a;
}

Address NewAddressAddrPort(const netip::AddrPort& ap) {
  Address a;
  a.port = ap.port();
  const netip::Addr ip = ap.addr().Unmap();
  if (ip.Is4()) {
    a.type = kAddrIPv4;
    const auto b = ip.As4();
    a.addr.assign(b.begin(), b.end());
  } else {
    a.type = kAddrIPv6;
    if (ip.IsValid()) {
      const auto b = ip.As16();
      a.addr.assign(b.begin(), b.end());
    }
  }
  return a;
}

Result<Address> NewAddressNetAddr(const net::SocketAddr& sa) {
  // Tries the cheapest source first: the stored IP and port, then the text parsed as an IP and
  // port, and last the text as a remote address that may hold a host name.
  if (sa.AddrPort().IsValid()) return NewAddressAddrPort(sa.AddrPort());
  const std::string text = sa.String();
  if (auto ap = netip::AddrPort::Parse(text); ap.has_value()) return NewAddressAddrPort(*ap);
  constant::Metadata m;
  if (Error e = m.SetRemoteAddress(text)) return Fail(e);
  return NewAddress(m);
}

std::vector<std::uint8_t> SocksAddr(const Address& a) {
  std::uint8_t type = 0;
  switch (a.type) {
    case kAddrDomain:
      type = 3;
      break;
    case kAddrIPv4:
      type = 1;
      break;
    case kAddrIPv6:
      type = 4;
      break;
    default:
      break;
  }
  std::vector<std::uint8_t> out(1 + a.addr.size() + 2);
  out[0] = type;
  std::copy(a.addr.begin(), a.addr.end(), out.begin() + 1);
  out[out.size() - 2] = static_cast<std::uint8_t>(a.port >> 8);
  out[out.size() - 1] = static_cast<std::uint8_t>(a.port);
  return out;
}

net::SocketAddr SourceAddr(const Address& a) {
  if (a.type == kAddrDomain) {
    const std::string name = a.addr.empty() ? "" : std::string(a.addr.begin() + 1, a.addr.end());
    return net::SocketAddr("udp", name, a.port);
  }
  if (a.addr.size() == 4 || a.addr.size() == 16) {
    if (auto ap = netip::AddrPort::Parse(a.String()); ap.has_value()) return net::SocketAddr("udp", *ap);
  }
  return net::SocketAddr("udp", netip::AddrPort(netip::Addr::IPv4Unspecified(), a.port));
}

Result<std::span<const std::byte>> ByteReader::Take(size_t n) {
  // pos_ never passes the end of the buffer, so the subtraction cannot wrap. A short read moves
  // pos_ to the end, which makes later reads of one byte or more fail as well.
  if (b_.size() - pos_ < n) {
    pos_ = b_.size();
    return Fail(errors::UnexpectedEOF());
  }
  // The result is a view into the reader's buffer, so callers copy what they want to keep.
  auto s = b_.subspan(pos_, n);
  pos_ += n;
  return s;
}

Result<std::uint8_t> ByteReader::U8() {
  auto s = Take(1);
  if (!s) return Fail(s.error());
  return static_cast<std::uint8_t>((*s)[0]);
}

Result<std::uint16_t> ByteReader::U16() {
  auto s = Take(2);
  if (!s) return Fail(s.error());
  return static_cast<std::uint16_t>((static_cast<unsigned>((*s)[0]) << 8) | static_cast<unsigned>((*s)[1]));
}

Result<std::uint32_t> ByteReader::U32() {
  auto s = Take(4);
  if (!s) return Fail(s.error());
  std::uint32_t v = 0;
  // Each step shifts the earlier bytes up, so the first byte read ends as the highest.
  for (std::byte b : *s) v = (v << 8) | static_cast<std::uint32_t>(b);
  return v;
}

// Accepts any version and type; the functions that read the bodies check the type.
Result<CommandHead> ReadCommandHead(ByteReader& r) {
  auto ver = r.U8();
  if (!ver) return Fail(ver.error());
  auto type = r.U8();
  if (!type) return Fail(type.error());
  return CommandHead{*ver, *type};
}

Result<Address> ReadAddress(ByteReader& r, std::uint8_t ver) {
  Address a;
  auto type = r.U8();
  if (!type) return Fail(type.error());
  a.type = *type;
  size_t n = FixedAddrSize(a.type);
  if (a.type == kAddrDomain) {
    auto len = r.U8();
    if (!len) return Fail(len.error());
    // The length byte is kept as the first address byte, so WriteAddress can send the address back
    // unchanged. For a.io the vector holds 4 and then the four letters.
    a.addr.push_back(*len);
    n = *len;
  }
  auto bytes = r.Take(n);
  if (!bytes) return Fail(bytes.error());
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes->data());
  a.addr.insert(a.addr.end(), p, p + bytes->size());
  // In version 5 the "none" address ends after its type byte, and the port keeps its default.
  if (HasPort(a.type, ver)) {
    auto port = r.U16();
    if (!port) return Fail(port.error());
    a.port = *port;
  }
  return a;
}

Result<Authenticate> ReadAuthenticateWithHead(CommandHead h, ByteReader& r) {
  if (h.type != kAuthenticate) return Fail(ErrCommandType(h.type, h.ver));
  Authenticate a;
  // Version 4 sends only the 32-byte token; other versions put a 16-byte uuid before it.
  if (h.ver != kVer4) {
    auto uuid = r.Take(16);
    if (!uuid) return Fail(uuid.error());
    std::memcpy(a.uuid.data(), uuid->data(), 16);
  }
  auto token = r.Take(32);
  if (!token) return Fail(token.error());
  std::memcpy(a.token.data(), token->data(), 32);
  return a;
}

Result<Address> ReadConnectWithHead(CommandHead h, ByteReader& r) {
  if (h.type != kConnect) return Fail(ErrCommandType(h.type, h.ver));
  return ReadAddress(r, h.ver);
}

Result<Packet> ReadPacketWithHead(CommandHead h, ByteReader& r) {
  if (h.type != kPacket) return Fail(ErrCommandType(h.type, h.ver));
  Packet p;
  // Version 4 has a 32-bit association id and no fragment fields, so packet id, total and index
  // keep their defaults. Otherwise the id has 16 bits and the three fields follow it.
  if (h.ver == kVer4) {
    auto id = r.U32();
    if (!id) return Fail(id.error());
    p.assoc_id = *id;
  } else {
    auto id = r.U16();
    if (!id) return Fail(id.error());
    p.assoc_id = *id;
    auto pkt = r.U16();
    if (!pkt) return Fail(pkt.error());
    p.pkt_id = *pkt;
    auto total = r.U8();
    if (!total) return Fail(total.error());
    p.frag_total = *total;
    auto frag = r.U8();
    if (!frag) return Fail(frag.error());
    p.frag_id = *frag;
  }
  // The data length comes before the address but the data after it, so the size is held until the
  // address has been read.
  auto size = r.U16();
  if (!size) return Fail(size.error());
  auto addr = ReadAddress(r, h.ver);
  if (!addr) return Fail(addr.error());
  p.addr = std::move(*addr);
  auto data = r.Take(*size);
  if (!data) return Fail(data.error());
  // Copied, so the packet does not depend on the reader's buffer. Bytes beyond the stated size
  // stay unread.
  p.data.assign(data->begin(), data->end());
  return p;
}

Result<Packet> ReadPacket(ByteReader& r, std::uint8_t ver) {
  auto h = ReadCommandHead(r);
  if (!h) return Fail(h.error());
  h->ver = ver;  // the caller knows the version; the byte is not tested
  return ReadPacketWithHead(*h, r);
}

Result<std::uint32_t> ReadDissociateWithHead(CommandHead h, ByteReader& r) {
  if (h.type != kDissociate) return Fail(ErrCommandType(h.type, h.ver));
  if (h.ver == kVer4) return r.U32();
  auto id = r.U16();
  if (!id) return Fail(id.error());
  // Widened so that both versions hand back the same id type.
  return static_cast<std::uint32_t>(*id);
}

Result<bool> ReadResponseWithHead(CommandHead h, ByteReader& r) {
  if (h.type != kResponse) return Fail(ErrCommandType(h.type, kVer4));
  auto reply = r.U8();
  if (!reply) return Fail(reply.error());
  // Only 0xFF means refusal; any other value counts as success.
  return *reply != 0xFF;
}

// Reads the address of a connect command whose head the caller has already consumed. It must stop
// exactly at the end of the address, because bytes taken beyond it would be lost to whoever reads
// the stream next.
Task<Result<Address>> ReadConnectBody(net::NetConn& c, std::uint8_t ver) {
  // Type byte, then (for a domain) its length byte, then the rest at once.
  std::vector<std::byte> buf(1);
  if (Error e = co_await net::ReadFull(c, buf)) co_return Fail(e);
  const auto type = static_cast<std::uint8_t>(buf[0]);
  size_t rest = FixedAddrSize(type);
  if (type == kAddrDomain) {
    buf.resize(2);
    // Fills only the second byte, as the type byte must stay in front for the parse below.
    if (Error e = co_await net::ReadFull(c, std::span(buf).subspan(1))) co_return Fail(e);
    rest = static_cast<std::uint8_t>(buf[1]);
  }
  // For a.io the rest is 4 + 2 = 6 bytes, and the whole buffer 8.
  if (HasPort(type, ver)) rest += 2;
  const size_t at = buf.size();
  buf.resize(at + rest);
  // A "none" address in version 5 has nothing after its type byte.
  if (rest > 0) {
    if (Error e = co_await net::ReadFull(c, std::span(buf).subspan(at))) co_return Fail(e);
  }
  // The buffer starts at the type byte, so ReadAddress parses it from the beginning.
  ByteReader r(buf);
  co_return ReadAddress(r, ver);
}

Task<Result<bool>> ReadResponse(net::NetConn& c) {
  std::array<std::byte, 3> buf{};
  if (Error e = co_await net::ReadFull(c, buf)) co_return Fail(e);
  ByteReader r(buf);
  auto h = ReadCommandHead(r);
  // The head needs no check, since ReadFull has filled all three bytes: version, type and reply.
  co_return ReadResponseWithHead(*h, r);
}

void WriteAddress(std::vector<std::byte>& out, const Address& a, std::uint8_t ver) {
  Put8(out, a.type);
  // A "none" address in version 5 is the type byte alone. Otherwise the address bytes go out as
  // stored, a domain's length byte included.
  if (!HasPort(a.type, ver)) return;
  PutBytes(out, a.addr);
  Put16(out, a.port);
}

void WriteAuthenticate(std::vector<std::byte>& out, const Authenticate& a, std::uint8_t ver) {
  Put8(out, ver);
  Put8(out, kAuthenticate);
  if (ver != kVer4) PutBytes(out, a.uuid);
  PutBytes(out, a.token);
}

void WriteConnect(std::vector<std::byte>& out, const Address& a, std::uint8_t ver) {
  Put8(out, ver);
  Put8(out, kConnect);
  WriteAddress(out, a, ver);
}

// The field order must match ReadPacketWithHead: ids, fragment fields, data size, address, data.
void WritePacket(std::vector<std::byte>& out, const Packet& p, std::uint8_t ver) {
  Put8(out, ver);
  Put8(out, kPacket);
  if (ver == kVer4) {
    Put32(out, p.assoc_id);
  } else {
    // Only the low 16 bits of the id fit this layout.
    Put16(out, static_cast<std::uint16_t>(p.assoc_id));
    Put16(out, p.pkt_id);
    Put8(out, p.frag_total);
    Put8(out, p.frag_id);
  }
  Put16(out, static_cast<std::uint16_t>(p.data.size()));
  WriteAddress(out, p.addr, ver);
  out.insert(out.end(), p.data.begin(), p.data.end());
}

void WriteDissociate(std::vector<std::byte>& out, std::uint32_t assoc_id, std::uint8_t ver) {
  Put8(out, ver);
  Put8(out, kDissociate);
  // The id width must match ReadDissociateWithHead: four bytes in version 4, two otherwise.
  if (ver == kVer4) {
    Put32(out, assoc_id);
  } else {
    Put16(out, static_cast<std::uint16_t>(assoc_id));
  }
}

void WriteHeartbeat(std::vector<std::byte>& out, std::uint8_t ver) {
  Put8(out, ver);
  Put8(out, kHeartbeat);
}

void WriteResponse(std::vector<std::byte>& out, bool ok) {
  // The version is fixed because only version 4 has a response command.
  Put8(out, kVer4);
  Put8(out, kResponse);
  Put8(out, ok ? 0x00 : 0xFF);
}

// Hashes the text with BLAKE3. The 32 bytes are the length that ReadAuthenticateWithHead takes for
// a token.
std::array<std::uint8_t, 32> GenTKN(std::string_view text) {
  return shadowsocks::blake3::Hash(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace harlix::transport::tuic
