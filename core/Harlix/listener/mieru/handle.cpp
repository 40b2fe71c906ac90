/*
 * Serves one accepted stream whose request has already been read. Handle picks the path by
 * command: a UDP association is answered at once and then read datagram by datagram, each handed
 * to the tunnel as a Packet that can write replies to the same stream. For the rest, the request
 * becomes metadata and the tunnel gets a connection wrapper that holds the success and failure
 * answers. The stream is shared by the handler, the wrapper and the packets, and both paths close
 * it at their end.
 */
#include "Harlix/listener/mieru/handle.h"

#include <array>

#include "Harlix/adapter/inbound/builder.h"
#include "Harlix/common/net/late_answer.h"
#include "Harlix/common/netip/host.h"
#include "Harlix/transport/mieru/packet.h"
#include "Harlix/transport/socks5/socks5.h"

// GCC 12 reports a mismatched delete of the coroutine frames below, which
// Asio allocates and frees through its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harlix::listener::mieru {
namespace {

namespace inbound = adapter::inbound;
namespace tm = transport::mieru;
namespace socks5 = transport::socks5;

constexpr std::uint8_t kReplySuccess = 0;
constexpr std::uint8_t kReplyGeneralFailure = 1;

// A SOCKS5-style answer with the bound address 0.0.0.0:0.
Task<Error> Answer(std::shared_ptr<tm::Stream> s, std::uint8_t code) {
  // Four bytes are given and the other six are zero: four for the address and two for the port,
  // ten in all.
  const std::array<std::byte, 10> reply{std::byte{5}, std::byte{code}, std::byte{0}, std::byte{socks5::kAtypIPv4}};
  co_return co_await net::WriteAll(*s, reply);
}

Task<void> Refuse(std::shared_ptr<tm::Stream> s) {
  (void)co_await Answer(s, kReplyGeneralFailure);
  // Closes whether or not the answer could be written, which is why its error is dropped.
  s->Close();
}

// One datagram of an association; replies go back framed on the stream.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  // Keeps the whole read buffer and the place of the payload in it, so the payload is not copied.
  // Sharing the stream lets replies go out while the packet lives.
  Packet(std::shared_ptr<tm::Stream> stream, std::vector<std::byte> buf, size_t offset, size_t len)
      : stream_(std::move(stream)), buf_(std::move(buf)), offset_(offset), len_(len) {}

  std::span<const std::byte> Data() const override { return std::span(buf_).subspan(offset_, len_); }
  // Frees the buffer and zeroes the range with it, so that Data() then gives an empty span instead
  // of reaching past the end.
  void Drop() override {
    buf_ = {};
    offset_ = len_ = 0;
  }
  // The stream's peer stands as the packet's local address, and the stream's own end as its
  // inbound address.
  net::SocketAddr LocalAddr() const override { return stream_->RemoteAddr(); }
  net::SocketAddr InAddr() const override { return stream_->LocalAddr(); }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const net::SocketAddr& addr) override {
    const auto from = socks5::ParseAddrToSocksAddr(addr);
    if (from.empty()) co_return Fail(Error::New("address is invalid"));
    auto datagram = socks5::EncodeUDPPacket(from, std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
    if (!datagram) co_return Fail(datagram.error());
    auto framed = tm::FrameDatagram(*datagram);
    if (!framed) co_return Fail(framed.error());
    if (Error e = co_await net::WriteAll(*stream_, *framed)) co_return Fail(e);
    // Reports the payload's size, not the larger framed size that was written.
    co_return b.size();
  }

 private:
  std::shared_ptr<tm::Stream> stream_;
  std::vector<std::byte> buf_;
  size_t offset_;
  size_t len_;
};

Task<void> ServeTCP(std::shared_ptr<tm::Stream> stream, std::shared_ptr<constant::Tunnel> tunnel,
                    constant::MetadataPtr m) {
  // Neither lambda is a coroutine itself: each passes `stream` by value into one, whose frame then
  // holds it, so the task does not depend on the lambda staying alive.
  auto success = [stream]() -> Task<Error> { return Answer(stream, kReplySuccess); };
  auto failure = [stream]() -> Task<void> { return Refuse(stream); };
  auto answering = std::make_shared<net::LateAnswerConn>(stream, std::move(success), std::move(failure));
  co_await tunnel->HandleTCPConn(answering, std::move(m));
  // The answers are written on this same stream, so it is closed only after the wrapper has
  // settled.
  co_await answering->Settled();
  stream->Close();
}

Task<void> ServeUDP(std::shared_ptr<tm::Stream> stream, std::shared_ptr<constant::Tunnel> tunnel,
                    std::shared_ptr<const inbound::Additions> additions) {
  if (Error e = co_await Answer(stream, kReplySuccess)) {
    stream->Close();
    co_return;
  }
  for (;;) {
    // A new 65536-byte buffer for each round, because the packet takes the last one with it.
    std::vector<std::byte> buf(0x10000);
    // Every read failure ends the association: after a broken frame the
    // stream holds no datagram boundary to go on from.
    auto n = co_await tm::ReadDatagram(*stream, buf);
    if (!n) break;
    auto view = socks5::DecodeUDPPacket(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), *n));
    if (!view) break;
    const std::vector<std::uint8_t> target(view->addr.begin(), view->addr.end());
    // Worked out before `buf` is moved, as buf.data() no longer gives the storage afterwards. With
    // an IPv4 address the SOCKS5 datagram header takes 10 bytes, so the offset is 10.
    const size_t offset = static_cast<size_t>(view->payload.data() - reinterpret_cast<const std::uint8_t*>(buf.data()));
    const size_t len = view->payload.size();
    auto packet = std::make_shared<Packet>(stream, std::move(buf), offset, len);
    // Made for each packet, since every datagram names its own target. It reads the packet, so it
    // comes before the move below.
    auto m = inbound::NewPacket(target, *packet, constant::Type::kMIERU, *additions);
    tunnel->HandleUDPPacket(std::move(packet), std::move(m));
  }
  stream->Close();
}

}  // namespace

constant::MetadataPtr RequestToMetadata(const tm::Request& request, const inbound::Additions& additions) {
  auto m = std::make_shared<constant::Metadata>();
  m->network = request.command == socks5::kCmdUDPAssociate ? constant::NetWork::kUDP : constant::NetWork::kTCP;
  const auto& t = request.target;
  // The port is the last two bytes, high byte first: 0x01 0xBB gives 443. Shorter targets leave it
  // unset.
  if (t.size() >= 3) m->dst_port = static_cast<std::uint16_t>((t[t.size() - 2] << 8) | t[t.size() - 1]);
  if (!t.empty() && t[0] == socks5::kAtypDomainName && t.size() >= 2) {
    const std::string_view name(reinterpret_cast<const char*>(t.data() + 2), t[1]);
    // A name with bytes no host name holds sets no destination, so the
    // tunnel refuses the connection.
    if (netip::IsValidHost(name)) m->host = std::string(name);
  } else if (!t.empty() && t[0] == socks5::kAtypIPv4 && t.size() == 7) {
    // Seven bytes are the type, four of address and two of port; IPv6 below has 19 for the same
    // reason. Other lengths set no address.
    m->dst_ip = netip::Addr::From4({t[1], t[2], t[3], t[4]});
  } else if (!t.empty() && t[0] == socks5::kAtypIPv6 && t.size() == 19) {
    std::array<std::uint8_t, 16> ip{};
    std::copy_n(t.begin() + 1, 16, ip.begin());
    m->dst_ip = netip::Addr::From16(ip);
  }
  inbound::ApplyAdditions(*m, additions);
  return m;
}

Task<void> Handle(std::shared_ptr<tm::Stream> stream, std::shared_ptr<constant::Tunnel> tunnel, tm::Request request,
                  std::shared_ptr<const inbound::Additions> additions) {
  if (request.command == socks5::kCmdUDPAssociate) {
    // The request's own target is not used here, as each datagram carries one.
    co_await ServeUDP(std::move(stream), std::move(tunnel), std::move(additions));
    co_return;
  }
  auto m = RequestToMetadata(request, *additions);
  // Set after the additions were applied inside RequestToMetadata, so an addition cannot replace
  // the type.
  m->type = constant::Type::kMIERU;
  inbound::WithSrcAddr(stream->RemoteAddr())(*m);
  inbound::WithInAddr(stream->LocalAddr())(*m);
  co_await ServeTCP(std::move(stream), std::move(tunnel), std::move(m));
}

}  // namespace harlix::listener::mieru

#pragma GCC diagnostic pop
