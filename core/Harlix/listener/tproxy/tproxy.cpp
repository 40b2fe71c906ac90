/*
 * Takes TCP connections and UDP datagrams that arrive on transparent sockets and hands them to the
 * tunnel with the destination the client had addressed. For TCP that destination is the accepted
 * socket's local address; for UDP it is read from a control message that comes with the datagram.
 * One read loop runs for each bound UDP socket, on that socket's worker, and wraps a datagram in a
 * packet that owns its pooled buffer. Replies bypass the receiving sockets: each is sent from a
 * short-lived socket bound to the address it should come from.
 */
#include "Harlix/listener/tproxy/tproxy.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "Harlix/adapter/inbound/builder.h"
#include "Harlix/adapter/inbound/listen.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/pool/alloc.h"
#include "Harlix/common/socket/spread_listener.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/component/keepalive/keepalive.h"
#include "Harlix/transport/socks5/socks5.h"

namespace harlix::listener::tproxy {

using adapter::inbound::Additions;

namespace {

// Length of the pooled buffer for one read, and so the upper limit of a datagram's payload here.
constexpr size_t kBufferSize = 16384;

// Only an entirely empty list gets the defaults; a list that has other additions but no inbound
// name is passed on as it is.
Additions OrDefault(Additions additions) {
  if (additions.empty()) return {adapter::inbound::WithInName(kDefaultName), adapter::inbound::WithSpecialRules("")};
  return additions;
}

Task<void> HandleTProxy(std::shared_ptr<const Additions> additions, std::shared_ptr<constant::Tunnel> tunnel,
                        std::shared_ptr<common::socket::TcpConn> conn) {
  // The packet filter kept the client's destination as our local address.
  const auto target = transport::socks5::ParseAddrToSocksAddr(conn->LocalAddr());
  (void)component::keepalive::ApplyToSocket(conn->NativeHandle(), component::keepalive::CurrentConfig());
  // Has to come before the next statement, which moves the connection away while this one still
  // reads it.
  auto metadata = adapter::inbound::NewSocket(target, *conn, constant::Type::kTPROXY, *additions);
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
}

// The destination a datagram was sent to, from its IP_ORIGDSTADDR or
// IPV6_ORIGDSTADDR control message; invalid when there is none.
netip::AddrPort OriginalDst(std::span<const std::byte> oob) {
  // The header is filled in only so that the CMSG macros can walk the control bytes; no system
  // call sees it.
  msghdr msg{};
  msg.msg_control = const_cast<std::byte*>(oob.data());
  msg.msg_controllen = oob.size();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    // The length test guarantees that the copy below stays inside this control message.
    if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR && c->cmsg_len >= CMSG_LEN(sizeof(sockaddr_in))) {
      sockaddr_in in{};
      std::memcpy(&in, CMSG_DATA(c), sizeof in);
      std::array<std::uint8_t, 4> b;
      std::memcpy(b.data(), &in.sin_addr, 4);
      // The port is in network order: the bytes 01 BB become 443.
      return netip::AddrPort(netip::Addr::From4(b), ntohs(in.sin_port));
    }
    if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR &&
        c->cmsg_len >= CMSG_LEN(sizeof(sockaddr_in6))) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, CMSG_DATA(c), sizeof in6);
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &in6.sin6_addr, 16);
      // Unmapping turns an IPv4 destination seen by an IPv6 socket back into plain IPv4, the same
      // form the branch above gives.
      return netip::AddrPort(netip::Addr::From16(b).Unmap(), ntohs(in6.sin6_port));
    }
  }
  return {};
}

// Fills `ss` with `ap` in the family `family`; false when it does not fit
// (an IPv6 address for an IPv4 client).
bool ToSockaddr(const netip::AddrPort& ap, int family, sockaddr_storage& ss, socklen_t& len) {
  // Clears the fields not set below, such as the IPv6 scope and flow label, which the kernel would
  // otherwise read as garbage.
  std::memset(&ss, 0, sizeof ss);
  const netip::Addr a = ap.addr().Unmap();
  if (family == AF_INET) {
    if (!a.Is4()) return false;
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_port = htons(ap.port());
    const auto b = a.As4();
    std::memcpy(&in.sin_addr, b.data(), 4);
    len = sizeof in;
    return true;
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(ap.port());
  const auto b = a.As16();  // an IPv4 address as its mapped form
  std::memcpy(&in6.sin6_addr, b.data(), 16);
  len = sizeof in6;
  return true;
}

// Sends `b` to `client` from `source`: a transparent socket bound to the
// foreign source address for this one datagram, so the client sees the
// reply come from the host it wrote to.
Result<size_t> SendFrom(std::span<const std::byte> b, const netip::AddrPort& source, const netip::AddrPort& client) {
  // IPv4 is used only if both ends are IPv4. With an IPv4 client and an IPv6 source the socket is
  // IPv6, and the client's address is written in its mapped form.
  const int family = client.addr().Unmap().Is4() && source.addr().Unmap().Is4() ? AF_INET : AF_INET6;
  sockaddr_storage from{}, to{};
  socklen_t from_len = 0, to_len = 0;
  if (!ToSockaddr(source, family, from, from_len) || !ToSockaddr(client, family, to, to_len)) {
    return Fail(Errorf("tproxy: cannot send a reply from %s to %s", source.String(), client.String()));
  }
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  // Address reuse lets several reply sockets hold the same source address and port at once, as
  // when replies from one host overlap. It must be set before the bind.
  const int one = 1;
  // Holds the first failure so that the later steps are skipped but the descriptor is still closed
  // on every path.
  Error err;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Must precede the bind, which would otherwise refuse an address that does not belong to this
  // host.
  if (Error e = common::socket::SetTransparent(fd)) err = e;
  if (!err && ::bind(fd, reinterpret_cast<sockaddr*>(&from), from_len) != 0) err = Error::FromErrno(errno);
  ssize_t n = -1;
  if (!err) {
    // The socket is non-blocking, so a full send buffer comes back as an error instead of stalling
    // the worker.
    n = ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), to_len);
    if (n < 0) err = Error::FromErrno(errno);
  }
  ::close(fd);
  if (err) return Fail(err);
  return static_cast<size_t>(n);
}

// One received datagram; its payload is a view into a pooled buffer that
// goes back on Drop.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  Packet(common::pool::Bytes buffer, size_t n, net::SocketAddr client, net::SocketAddr in)
      : client_(std::move(client)), in_(std::move(in)), buffer_(std::move(buffer)), n_(n) {}
  ~Packet() override { Drop(); }

  // The lock covers taking the view, not its later use: a caller must be done with the span before
  // Drop gives the buffer back. After Drop the result is empty.
  std::span<const std::byte> Data() const override {
    std::lock_guard lk(mu_);
    return buffer_.data() ? buffer_.span().first(n_) : std::span<const std::byte>();
  }
  // The buffer is moved out under the lock and returned to the pool outside it. A repeated call,
  // such as the destructor's after an explicit Drop, finds no data and puts nothing back.
  void Drop() override {
    common::pool::Bytes buffer;
    {
      std::lock_guard lk(mu_);
      buffer = std::move(buffer_);
    }
    if (buffer.data()) common::pool::Put(std::move(buffer));
  }
  net::SocketAddr LocalAddr() const override { return client_; }
  net::SocketAddr InAddr() const override { return in_; }
  // Here `addr` is the source the client will see, not the place to send to. The pooled buffer is
  // not touched, so a reply still works after Drop.
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const net::SocketAddr& addr) override {
    co_return SendFrom(b, addr.AddrPort(), client_.AddrPort());
  }

 private:
  const net::SocketAddr client_, in_;
  mutable std::mutex mu_;
  common::pool::Bytes buffer_;
  const size_t n_;
};

// Takes its pointers by value so that the coroutine keeps the socket, additions and tunnel alive
// while it is suspended.
Task<void> ReadLoop(std::shared_ptr<common::socket::UdpConn> conn, std::shared_ptr<const Additions> additions,
                    std::shared_ptr<constant::Tunnel> tunnel, ContextPtr ctx) {
  const net::SocketAddr in = conn->LocalAddr();
  // Room for the control messages of one read. On 64-bit Linux the IPv6 destination takes 48
  // bytes: a 16-byte header and a 28-byte address, padded to 8.
  std::array<std::byte, 128> oob{};
  for (;;) {
    common::pool::Bytes buf = common::pool::Get(kBufferSize);
    auto got = co_await conn->ReadMsg(buf.span(), oob);
    if (!got) {
      common::pool::Put(std::move(buf));
      // A read error ends the loop only once the task group has been stopped; otherwise the next
      // read is tried.
      if (ctx->Err()) co_return;
      continue;
    }
    const netip::AddrPort dst = OriginalDst(std::span(oob).first(got->oobn));
    if (!dst.IsValid()) {  // not delivered by the packet filter
      common::pool::Put(std::move(buf));
      continue;
    }
    // An IPv6 socket reports IPv4 clients in mapped form; the plain form keeps the client's
    // address uniform in the metadata and in replies.
    const netip::AddrPort client(got->from.AddrPort().addr().Unmap(), got->from.AddrPort().port());
    auto packet = std::make_shared<Packet>(std::move(buf), got->n, net::SocketAddr("udp", client), in);
    const auto target = transport::socks5::ParseAddrToSocksAddr(net::SocketAddr("udp", dst));
    auto metadata = adapter::inbound::NewPacket(target, *packet, constant::Type::kTPROXY, *additions);
    tunnel->HandleUDPPacket(std::move(packet), std::move(metadata));
  }
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::New(std::string_view address, std::shared_ptr<constant::Tunnel> tunnel,
                                                Additions additions) {
  auto shared = std::make_shared<const Additions>(OrDefault(std::move(additions)));
  common::socket::SpreadListener::Serve serve = [shared, tunnel](std::shared_ptr<common::socket::TcpConn> conn) {
    return HandleTProxy(shared, tunnel, std::move(conn));
  };
  auto at = adapter::inbound::PreResolve("tcp", address);
  if (!at) return Fail(at.error());
  common::socket::ListenOptions options;
  options.control = common::socket::SetTransparent;
  auto l = common::socket::SpreadListener::Listen(*at, std::move(serve),
                                                  common::socket::SpreadListener::Mode::kPerWorker, options);
  if (!l) return Fail(l.error());
  return std::make_unique<Listener>(std::move(*l), std::string(address));
}

Result<std::unique_ptr<UDPListener>> UDPListener::New(std::string_view address,
                                                      std::shared_ptr<constant::Tunnel> tunnel, Additions additions) {
  auto at = adapter::inbound::PreResolve("udp", address);
  if (!at) return Fail(at.error());
  common::socket::ListenOptions options;
  // Without the second option no datagram would carry its destination, and ReadLoop would drop
  // them all.
  options.control = common::socket::Controls({common::socket::SetTransparent, common::socket::SetRecvOriginalDst});
  auto conns = common::socket::ListenUdpOnEveryWorker(*at, options);
  if (!conns) return Fail(conns.error());
  // The vector is copied, not moved, because the loop below still walks it.
  auto out = std::make_unique<UDPListener>(*conns, std::string(address));
  auto shared = std::make_shared<const Additions>(OrDefault(std::move(additions)));
  for (const auto& c : *conns) {
    out->loops_.SpawnOn(c->Worker(), ReadLoop(c, shared, tunnel, out->loops_.Ctx()), "tproxy udp");
  }
  return out;
}

// Needs at least one socket, since the shown address is taken from the first. It reads `conns_`,
// which is declared earlier and so is already initialised.
UDPListener::UDPListener(std::vector<std::shared_ptr<common::socket::UdpConn>> conns, std::string raw)
    : conns_(std::move(conns)), raw_(std::move(raw)), bound_(conns_.front()->LocalAddr().String()) {}

UDPListener::~UDPListener() { Close(); }

Error UDPListener::Close() {
  if (closed_) return {};
  closed_ = true;
  // Stopping comes before closing, so that a read failing on a closed socket finds the context
  // ended and leaves its loop.
  loops_.Stop();
  Error first;
  for (auto& c : conns_) {
    // A failure does not stop the remaining sockets from being closed; the first error is the one
    // returned.
    if (Error e = c->Close(); e && !first) first = e;
  }
  return first;
}

}  // namespace harlix::listener::tproxy
