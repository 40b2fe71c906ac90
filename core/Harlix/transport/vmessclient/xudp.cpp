// The XUDP framing over a multiplexed stream: every frame is a metadata
// block (session 0, status, option, network and address) and, with the
// data option, a length-prefixed datagram. The first frame opens the
// session ("new", with the global id), later ones keep it ("keep").
#include <cstring>
#include <mutex>

#include "Harlix/common/maphash/maphash.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/transport/vmessclient/client.h"

namespace harlix::transport::vmessclient {
namespace {

constexpr std::uint8_t kStatusNew = 1;
constexpr std::uint8_t kStatusKeep = 2;
constexpr std::uint8_t kStatusEnd = 3;
// A bit in the option byte; the reader tests it with a mask and ignores the other bits.
constexpr std::uint8_t kOptionData = 1;
constexpr std::uint8_t kNetworkUDP = 2;

// A view, not a copy: the bytes must stay alive until the read or write that uses them has
// finished.
std::span<std::byte> AsBytes(std::span<std::uint8_t> b) { return {reinterpret_cast<std::byte*>(b.data()), b.size()}; }

// The two directions share no changing state: WriteTo uses sent_new_, ReadFrom uses meta_ and
// data_. One reader and one writer may overlap, but two reads at once would split frames between
// them.
class XUDPConn final : public net::NetPacketConn {
 public:
  XUDPConn(net::NetConnPtr c, std::array<std::uint8_t, 8> id, net::SocketAddr dest)
      : c_(std::move(c)), id_(id), dest_(std::move(dest)) {}

  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override {
    // The datagram length travels in 16 bits, so a larger one cannot be framed.
    if (buf.size() > 65535) co_return Fail(Error::New("xudp: datagram too large"));
    const net::SocketAddr& to = addr.IsValid() ? addr : dest_;
    std::vector<std::uint8_t> f;
    f.reserve(32 + buf.size());
    // Room for the metadata length, which is known only once the address is in.
    f.resize(2);
    f.push_back(0);
    f.push_back(0);
    f.push_back(sent_new_ ? kStatusKeep : kStatusNew);
    f.push_back(kOptionData);
    f.push_back(kNetworkUDP);
    if (Error e = AppendPortThenAddr(f, to)) co_return Fail(e);
    if (!sent_new_) f.insert(f.end(), id_.begin(), id_.end());
    // The length does not count its own two bytes. A first frame to an IPv4 address has 5 + 7 + 8
    // = 20, stored as 00 14.
    const size_t meta = f.size() - 2;
    f[0] = static_cast<std::uint8_t>(meta >> 8);
    f[1] = static_cast<std::uint8_t>(meta);
    f.push_back(static_cast<std::uint8_t>(buf.size() >> 8));
    f.push_back(static_cast<std::uint8_t>(buf.size()));
    const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
    f.insert(f.end(), p, p + buf.size());
    // The frame goes out in one call, with header and datagram in the same buffer.
    if (Error e = co_await net::WriteAll(*c_, AsBytes(std::span(f)))) co_return Fail(e);
    // Set only after the write succeeded, so after a failed first write the next frame still opens
    // the session.
    sent_new_ = true;
    co_return buf.size();
  }

  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override {
    while (true) {
      std::uint8_t len[2];
      if (Error e = co_await net::ReadFull(*c_, AsBytes(len))) co_return Fail(e);
      const size_t meta_len = (len[0] << 8) | len[1];
      // Session (2 bytes), status and option are the least a frame can have; both are read by
      // index below.
      if (meta_len < 4) co_return Fail(Error::New("xudp: short frame metadata"));
      meta_.resize(meta_len);
      if (Error e = co_await net::ReadFull(*c_, AsBytes(std::span(meta_)))) co_return Fail(e);
      const std::uint8_t status = meta_[2];
      const std::uint8_t option = meta_[3];
      net::SocketAddr from = dest_;
      // Byte 4 is the network and the address starts at 5. What follows the address, such as a
      // global id, is ignored.
      if ((status == kStatusNew || status == kStatusKeep) && meta_len > 4) {
        auto a = ParseAddr(std::span(meta_).subspan(5));
        if (!a.has_value()) co_return Fail(a.error());
        from = *a;
      }
      std::vector<std::uint8_t>& data = data_;
      data.clear();
      // The data is read whatever the status is, because bytes left in the stream would be taken
      // for the next frame's length.
      if (option & kOptionData) {
        if (Error e = co_await net::ReadFull(*c_, AsBytes(len))) co_return Fail(e);
        data.resize((len[0] << 8) | len[1]);
        if (Error e = co_await net::ReadFull(*c_, AsBytes(std::span(data)))) co_return Fail(e);
      }
      if (status == kStatusEnd) co_return Fail(errors::EndOfStream());
      // Frames without a datagram, or with another status, are consumed and skipped.
      if (!(option & kOptionData) || (status != kStatusNew && status != kStatusKeep)) continue;
      // A datagram longer than the buffer is cut and its rest dropped, so the next read starts
      // with a new datagram.
      const size_t n = std::min(buf.size(), data.size());
      if (n > 0) std::memcpy(buf.data(), data.data(), n);  // an empty datagram may have no buffer at all
      co_return std::pair{n, from};
    }
  }

  Error Close() override { return c_->Close(); }
  net::SocketAddr LocalAddr() const override { return c_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return c_->SetWriteDeadline(t); }

 private:
  // Port, type and address (the server gives IPs for UDP sources).
  static Result<net::SocketAddr> ParseAddr(std::span<const std::uint8_t> b) {
    if (b.size() < 3) return Fail(Error::New("xudp: short address"));
    const std::uint16_t port = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
    const std::uint8_t type = b[2];
    b = b.subspan(3);
    // Type 1 is IPv4, 3 is IPv6 and 2 is a name behind a length byte. Each needs its full size in
    // the block, or the address is refused.
    if (type == 1 && b.size() >= 4) {
      return net::SocketAddr("udp", netip::AddrPort(netip::Addr::From4({b[0], b[1], b[2], b[3]}), port));
    }
    if (type == 3 && b.size() >= 16) {
      std::array<std::uint8_t, 16> a;
      std::memcpy(a.data(), b.data(), 16);
      return net::SocketAddr("udp", netip::AddrPort(netip::Addr::From16(a), port));
    }
    if (type == 2 && !b.empty() && b.size() >= 1u + b[0]) {
      return net::SocketAddr("udp", std::string(reinterpret_cast<const char*>(b.data() + 1), b[0]), port);
    }
    return Fail(Error::New("xudp: bad address"));
  }

  net::NetConnPtr c_;
  std::array<std::uint8_t, 8> id_;
  net::SocketAddr dest_;
  bool sent_new_ = false;  // writer side only
  // Kept between reads so that their capacity is reused.
  std::vector<std::uint8_t> meta_, data_;
};

}  // namespace

// Nothing is sent here; the session opens with the first WriteTo.
net::NetPacketConnPtr NewXUDPConn(net::NetConnPtr c, std::array<std::uint8_t, 8> global_id,
                                  net::SocketAddr destination) {
  return std::make_shared<XUDPConn>(std::move(c), global_id, std::move(destination));
}

std::array<std::uint8_t, 8> GlobalID(std::string_view source) {
  // Made once per process, so the same source keeps its id for as long as the process runs.
  static const std::uint64_t seed = common::maphash::MakeSeed();
  const std::uint64_t h = common::maphash::Hash(seed, source);
  std::array<std::uint8_t, 8> id;
  // Low byte first: the hash 0x0102030405060708 gives 08 07 06 05 04 03 02 01.
  for (int i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(h >> (8 * i));
  return id;
}

}  // namespace harlix::transport::vmessclient
