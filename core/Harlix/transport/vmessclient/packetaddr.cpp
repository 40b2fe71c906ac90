// The packet-addr encoding: one flow to the marker destination, every
// datagram prefixed with its own address (1 IPv4 or 2 IPv6, the address,
// the port, big-endian). Names cannot be carried.
#include <cstring>

#include "Harlix/common/netip/addr.h"
#include "Harlix/transport/vmessclient/client.h"

namespace harlix::transport::vmessclient {
namespace {

// Holds a shared reference to the wrapped packet connection and keeps no state between datagrams
// except a read buffer. Writes put the address prefix in front of the payload and reads take it
// off again, so callers see plain datagrams.
class PacketAddrConn final : public net::NetPacketConn {
 public:
  explicit PacketAddrConn(net::NetPacketConnPtr pc) : pc_(std::move(pc)) {}

  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override {
    netip::Addr ip = addr.AddrPort().addr();
    // An address that holds no IP may still have one as its host text, so that is parsed before
    // the datagram is refused.
    if (!ip.IsValid()) {
      if (auto p = netip::Addr::Parse(addr.Host()); p.has_value()) ip = *p;
    }
    if (!ip.IsValid()) co_return Fail(Error::New("packet-addr: destination must be an IP address"));
    ip = ip.Unmap();
    std::vector<std::byte> out;
    // The longest prefix is 1 + 16 + 2 = 19 bytes.
    out.reserve(19 + buf.size());
    auto put = [&out](std::uint8_t b) { out.push_back(std::byte{b}); };
    if (ip.Is4()) {
      put(1);
      for (std::uint8_t b : ip.As4()) put(b);
    } else {
      put(2);
      for (std::uint8_t b : ip.As16()) put(b);
    }
    put(static_cast<std::uint8_t>(addr.Port() >> 8));
    put(static_cast<std::uint8_t>(addr.Port()));
    out.insert(out.end(), buf.begin(), buf.end());
    auto n = co_await pc_->WriteTo(out, addr);
    if (!n.has_value()) co_return Fail(n.error());
    // The count leaves out the prefix, since the caller compares it with its own payload.
    co_return buf.size();
  }

  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override {
    // Allocated on the first read and reused afterwards. The prefix is parsed from it after the
    // await, so two reads must not overlap on one connection.
    if (rbuf_.empty()) rbuf_.resize(65536);
    auto r = co_await pc_->ReadFrom(rbuf_);
    if (!r.has_value()) co_return Fail(r.error());
    const auto* p = reinterpret_cast<const std::uint8_t*>(rbuf_.data());
    const size_t n = r->first;
    size_t head = 0;
    netip::Addr ip;
    // The minimum lengths are type, address and port: 1 + 4 + 2 = 7 or 1 + 16 + 2 = 19. An empty
    // payload is therefore valid, and n - head below cannot wrap.
    if (n >= 7 && p[0] == 1) {
      ip = netip::Addr::From4({p[1], p[2], p[3], p[4]});
      head = 5;
    } else if (n >= 19 && p[0] == 2) {
      std::array<std::uint8_t, 16> a;
      std::memcpy(a.data(), p + 1, 16);
      ip = netip::Addr::From16(a);
      head = 17;
    } else {
      co_return Fail(Error::New("packet-addr: bad address"));
    }
    const std::uint16_t port = static_cast<std::uint16_t>((p[head] << 8) | p[head + 1]);
    head += 2;
    // A payload longer than the caller's buffer is cut: 100 bytes into a buffer of 60 return 60,
    // and the next call reads a new datagram.
    const size_t len = std::min(buf.size(), n - head);
    std::memcpy(buf.data(), p + head, len);
    co_return std::pair{len, net::SocketAddr("udp", netip::AddrPort(ip, port))};
  }

  Error Close() override { return pc_->Close(); }
  net::SocketAddr LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }

 private:
  net::NetPacketConnPtr pc_;
  std::vector<std::byte> rbuf_;
};

}  // namespace

net::NetPacketConnPtr NewPacketAddrConn(net::NetPacketConnPtr pc) {
  return std::make_shared<PacketAddrConn>(std::move(pc));
}

}  // namespace harlix::transport::vmessclient
