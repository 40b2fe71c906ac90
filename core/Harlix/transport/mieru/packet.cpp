/*
 * Carries UDP datagrams over one reliable session stream. FrameDatagram and ReadDatagram build and
 * parse the frame, while PacketConn adds the SOCKS5 UDP layer that holds the peer's address. A
 * write goes from address to SOCKS5 datagram to frame to stream_, and a read takes the same path
 * backwards through the buffer in_.
 */
#include "Harlix/transport/mieru/packet.h"

#include <cstring>

#include "Harlix/transport/socks5/socks5.h"

namespace harlix::transport::mieru {

Result<std::vector<std::byte>> FrameDatagram(std::span<const std::uint8_t> datagram) {
  if (datagram.size() > 0xFFFF) return Fail(Error::New("mieru: datagram too long"));
  std::vector<std::byte> out(datagram.size() + 4);
  out[0] = std::byte{0};
  out[1] = static_cast<std::byte>(datagram.size() >> 8);
  out[2] = static_cast<std::byte>(datagram.size());
  if (!datagram.empty()) std::memcpy(out.data() + 3, datagram.data(), datagram.size());
  out.back() = std::byte{0xFF};
  return out;
}

Task<Result<size_t>> ReadDatagram(net::NetConn& c, std::span<std::byte> buf) {
  std::byte head[3];
  if (Error e = co_await net::ReadFull(c, head)) co_return Fail(e);
  if (head[0] != std::byte{0}) co_return Fail(Error::New("mieru: bad datagram marker"));
  const size_t len = (static_cast<size_t>(head[1]) << 8) | static_cast<size_t>(head[2]);
  // The end byte is read together with the datagram, so the buffer needs one byte more than the
  // length: in_, with 65536 bytes, just fits the longest length of 65535.
  if (len + 1 > buf.size()) co_return Fail(Error::New("mieru: datagram too long"));
  if (Error e = co_await net::ReadFull(c, buf.first(len + 1))) co_return Fail(e);
  if (buf[len] != std::byte{0xFF}) co_return Fail(Error::New("mieru: bad datagram end"));
  co_return len;
}

Task<Result<std::pair<size_t, net::SocketAddr>>> PacketConn::ReadFrom(std::span<std::byte> buf) {
  auto n = co_await ReadDatagram(*stream_, in_);
  if (!n) co_return Fail(n.error());
  auto view = socks5::DecodeUDPPacket(std::span(reinterpret_cast<const std::uint8_t*>(in_.data()), *n));
  if (!view) co_return Fail(view.error());
  net::SocketAddr from;
  if (auto ip = socks5::UDPAddr(view->addr)) {
    from = *ip;
  } else {
    // Where UDPAddr gives no IP address, the host is the text up to its last colon and the port
    // comes from the last two address bytes, high byte first: 0x01 0xBB gives 443.
    const std::string text = socks5::AddrString(view->addr);
    const auto& a = view->addr;
    const auto port = static_cast<std::uint16_t>((a[a.size() - 2] << 8) | a[a.size() - 1]);
    from = net::SocketAddr("udp", text.substr(0, text.rfind(':')), port);
  }
  // A payload longer than `buf` is cut and its rest dropped; the next call starts at the next
  // frame.
  const size_t len = std::min(buf.size(), view->payload.size());
  if (len) std::memcpy(buf.data(), view->payload.data(), len);
  co_return std::pair{len, std::move(from)};
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) {
  const auto target = socks5::ParseAddrToSocksAddr(addr);
  if (target.empty()) co_return Fail(Error::New("mieru: invalid address"));
  auto datagram =
      socks5::EncodeUDPPacket(target, std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size()));
  if (!datagram) co_return Fail(datagram.error());
  auto framed = FrameDatagram(*datagram);
  if (!framed) co_return Fail(framed.error());
  if (Error e = co_await net::WriteAll(*stream_, *framed)) co_return Fail(e);
  co_return buf.size();
}

}  // namespace harlix::transport::mieru
