/*
 * Builds the record of a connection or datagram in a fixed order: destination, network and type,
 * then the peer and local addresses, and the caller's additions last so that they can override the
 * rest. An unreadable SOCKS target still yields a record, only without a destination, while
 * NewHTTPS returns null for a bad host or port.
 */
#include "Harlix/adapter/inbound/builder.h"

#include <array>
#include <charconv>

#include "Harlix/common/netip/addr.h"
#include "Harlix/common/netip/host.h"
#include "Harlix/constant/tunnel.h"

namespace harlix::adapter::inbound {
namespace {

// Big-endian: the bytes 0x01 0xBB give 443. The caller must have checked that both bytes exist.
std::uint16_t PortAt(std::span<const std::uint8_t> b, size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// A port as a CONNECT target may name it: decimal digits, at most 65535.
bool IsPortNumber(std::string_view text) {
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars reports 65536 as out of range and stops at the "x" of "80x", so the end check is
  // needed to refuse trailing text.
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

std::string TrimTrailingDots(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return std::string(host);
}

constant::MetadataPtr FromTarget(std::span<const std::uint8_t> target, constant::NetWork network, constant::Type type) {
  auto m = std::make_shared<constant::Metadata>();
  ParseSocksAddr(target, *m);
  m->network = network;
  m->type = type;
  return m;
}

void AddConnAddrs(constant::Metadata& m, const net::NetConn& conn, bool raw) {
  const auto remote = conn.RemoteAddr(), local = conn.LocalAddr();
  if (raw) {
    m.raw_src_addr = remote;
    m.raw_dst_addr = local;
  }
  SetSrcAddr(m, remote);
  SetInAddr(m, local);
}

}  // namespace

void ParseSocksAddr(std::span<const std::uint8_t> b, constant::Metadata& m) {
  if (b.empty()) return;
  switch (b[0]) {
    case constant::kAtypIPv4:
      // One type byte, four address bytes and two port bytes.
      if (b.size() < 7) return;
      m.dst_ip = netip::Addr::From4({b[1], b[2], b[3], b[4]});
      m.dst_port = PortAt(b, 5);
      return;
    case constant::kAtypDomainName: {
      if (b.size() < 2) return;
      const size_t len = b[1];
      // Type byte, length byte, `len` name bytes and two port bytes: "a.io" has length 4 and needs
      // 8 bytes.
      if (b.size() < 4 + len) return;
      const std::string_view name(reinterpret_cast<const char*>(b.data() + 2), len);
      // A name with bytes no host name holds sets no destination: the tunnel
      // then refuses the connection instead of handing the bytes on.
      if (!netip::IsValidHost(name)) return;
      m.host = TrimTrailingDots(name);
      m.dst_port = PortAt(b, 2 + len);
      return;
    }
    case constant::kAtypIPv6: {
      // One type byte, 16 address bytes and two port bytes.
      if (b.size() < 19) return;
      std::array<std::uint8_t, 16> ip{};
      std::copy_n(b.begin() + 1, 16, ip.begin());
      m.dst_ip = netip::Addr::From16(ip).Unmap();
      m.dst_port = PortAt(b, 17);
      return;
    }
    default:
      return;
  }
}

constant::MetadataPtr NewSocket(std::span<const std::uint8_t> target, const net::NetConn& conn, constant::Type type,
                                const Additions& additions) {
  auto m = FromTarget(target, constant::NetWork::kTCP, type);
  AddConnAddrs(*m, conn, false);
  ApplyAdditions(*m, additions);
  return m;
}

constant::MetadataPtr NewHTTP(std::span<const std::uint8_t> target, const net::NetConn& client,
                              const Additions& additions) {
  auto m = FromTarget(target, constant::NetWork::kTCP, constant::Type::kHTTP);
  AddConnAddrs(*m, client, true);
  ApplyAdditions(*m, additions);
  return m;
}

constant::MetadataPtr NewHTTPS(std::string_view hostport, const net::NetConn& conn, const Additions& additions) {
  std::string host(hostport), port = "80";
  if (auto split = netip::SplitHostPort(hostport)) {
    host = split->first;
    // "host:" splits with an empty port and so keeps the default 80.
    if (!split->second.empty()) port = split->second;
  } else if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    // "[::1]" has no port and does not split. Its brackets come off here because JoinHostPort adds
    // them again.
    host = host.substr(1, host.size() - 2);
  }
  if (!netip::IsValidHost(host) || !IsPortNumber(port)) return nullptr;
  auto m = std::make_shared<constant::Metadata>();
  m->network = constant::NetWork::kTCP;
  m->type = constant::Type::kHTTPS;
  (void)m->SetRemoteAddress(netip::JoinHostPort(TrimTrailingDots(host), port));
  AddConnAddrs(*m, conn, true);
  ApplyAdditions(*m, additions);
  return m;
}

constant::MetadataPtr NewPacket(std::span<const std::uint8_t> target, const constant::UDPPacket& packet,
                                constant::Type type, const Additions& additions) {
  auto m = FromTarget(target, constant::NetWork::kUDP, type);
  m->raw_src_addr = packet.LocalAddr();
  // A target given as a name has no IP yet, so the raw destination stays unset.
  if (m->dst_ip.IsValid()) m->raw_dst_addr = net::SocketAddr("udp", netip::AddrPort(m->dst_ip, m->dst_port));
  WithSrcAddr(packet.LocalAddr())(*m);
  // The arrival address is optional for a packet, so it is found by a cast.
  if (auto in = dynamic_cast<const constant::UDPPacketInAddr*>(&packet)) WithInAddr(in->InAddr())(*m);
  ApplyAdditions(*m, additions);
  return m;
}

}  // namespace harlix::adapter::inbound
