/*
 * Opens UDP sockets in two ways: DialUDP gives one connected to a single peer and wrapped as a
 * stream, while ListenPacket gives an unconnected one as a packet connection. Both take their
 * socket from ListenUdp and then let the Control hook, if set, work on the raw descriptor before
 * the caller gets the connection. A failure after the socket is open closes it before the error is
 * returned.
 */
#include "Harlix/component/dialer/udp.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/socket/udp.h"

namespace harlix::component::dialer {

namespace {

class UDPStream final : public net::NetConn {
 public:
  UDPStream(std::shared_ptr<common::socket::UdpConn> pc, netip::AddrPort to)
      : pc_(std::move(pc)), to_(std::move(to)), remote_("udp", to_) {}

  // The sender's address that ReadFrom returns is dropped: DialUDP has connected the socket, so
  // the kernel filters datagrams by that peer.
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    auto r = co_await pc_->ReadFrom(buf);
    if (!r) co_return Fail(r.error());
    co_return r->first;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override { co_return co_await pc_->WriteTo(buf, remote_); }
  Error Close() override { return pc_->Close(); }
  net::SocketAddr LocalAddr() const override { return pc_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return remote_; }
  Error SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<common::socket::UdpConn> pc_;
  // Must stay declared before remote_, which is built from this member; the constructor's argument
  // has been moved from by then.
  netip::AddrPort to_;
  net::SocketAddr remote_;
};

}  // namespace

Result<net::NetConnPtr> DialUDP(const PlatformDialer& d, const std::string& network, const std::string& address,
                                const netip::AddrPort& to) {
  netip::AddrPort local =
      d.LocalAddr
          ? *d.LocalAddr
          : netip::AddrPort(to.addr().Is4() ? netip::Addr::IPv4Unspecified() : netip::Addr::IPv6Unspecified(), 0);
  auto pc = common::socket::ListenUdp(local);
  if (!pc) return Fail(pc.error());
  int fd = (*pc)->NativeHandle();
  auto fail = [&](Error e) -> Result<net::NetConnPtr> {
    (*pc)->Close();
    return Fail(std::move(e));
  };
  // The mark is set before connect because the kernel looks up the route and picks the source
  // address there.
  if (auto mark = RoutingMarkOption(kThisPlatform, d.RoutingMark)) {
    if (Error e = SetSockOpt(fd, *mark)) return fail(e);
  }
  if (d.Control) {
    if (Error e = d.Control(FamilyNetwork(network, to), address, fd)) return fail(e);
  }
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(to, &ss);
  // On UDP this sends no packet, so success does not show that the peer exists.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(Error::FromErrno(errno));
  return std::make_shared<UDPStream>(*pc, to);
}

}  // namespace harlix::component::dialer

namespace harlix::component::dialer {

Task<Result<net::NetPacketConnPtr>> ListenConfig::ListenPacket(ContextPtr ctx, std::string network,
                                                               std::string address) const {
  if (ctx->Done()) co_return Fail(ctx->Err());
  if (!network.starts_with("udp")) co_return Fail(Errorf("listen %s: unknown network", network));
  auto hp = netip::SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  netip::Addr ip = network == "udp4" ? netip::Addr::IPv4Unspecified() : netip::Addr::IPv6Unspecified();
  if (!hp->first.empty()) {
    auto parsed = netip::Addr::Parse(hp->first);
    if (!parsed) co_return Fail(parsed.error());
    ip = *parsed;
  }
  int port = hp->second.empty() ? 0 : std::atoi(hp->second.c_str());
  // The range is checked before the cast to 16 bits, which would turn 70000 into 4464.
  if (port < 0 || port > 65535) co_return Fail(Errorf("invalid port %q", hp->second));
  auto pc = common::socket::ListenUdp(netip::AddrPort(ip, static_cast<std::uint16_t>(port)));
  if (!pc) co_return Fail(pc.error());
  if (Control) {
    if (Error e = Control(network, address, (*pc)->NativeHandle())) {
      (*pc)->Close();
      co_return Fail(e);
    }
  }
  co_return net::NetPacketConnPtr(*pc);
}

}  // namespace harlix::component::dialer
