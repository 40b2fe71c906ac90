/*
 * Forwards whatever arrives on an address to one fixed target, for TCP and UDP alike. Target,
 * proxy and additions are worked out once into an immutable route, which the connection and
 * datagram callbacks share. The listeners need their callback before the target error may be
 * reported, so a bad target travels through as a null route until the socket is closed again. Both
 * callbacks therefore have to cope with a null route.
 */
#include "Harlix/listener/tunnel/tunnel.h"

#include "Harlix/adapter/inbound/builder.h"
#include "Harlix/adapter/inbound/listen.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/pool/alloc.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/transport/socks5/socks5.h"

namespace harlix::listener::tunnel {

using adapter::inbound::Additions;
namespace socks5 = transport::socks5;

namespace {

struct Route {
  socks5::Addr target;
  Additions additions;
};

// An address that does not parse comes back empty and becomes an error. A named proxy is placed
// ahead of the caller's additions, and an empty name adds nothing.
Result<std::shared_ptr<const Route>> MakeRoute(std::string_view target, std::string proxy, Additions additions) {
  auto route = std::make_shared<Route>();
  route->target = socks5::ParseAddr(target);
  if (route->target.empty()) return Fail(ErrorfKind(ErrorKind::kInvalid, "invalid target address %s", target));
  if (!proxy.empty()) additions.insert(additions.begin(), adapter::inbound::WithSpecialProxy(std::move(proxy)));
  route->additions = std::move(additions);
  return route;
}

Task<void> HandleTCP(std::shared_ptr<const Route> route, std::shared_ptr<constant::Tunnel> tunnel,
                     std::shared_ptr<common::socket::TcpConn> conn) {
  if (!route) co_return;
  // Built while conn is still held, as the next line moves it into the tunnel.
  auto metadata = adapter::inbound::NewSocket(route->target, *conn, constant::Type::kTUNNEL, route->additions);
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::New(std::string_view address, std::string_view target, std::string proxy,
                                                std::shared_ptr<constant::Tunnel> tunnel, Additions additions) {
  // The target is checked after the bind, as a bind failure comes first.
  auto route = MakeRoute(target, std::move(proxy), std::move(additions));
  common::socket::SpreadListener::Serve serve = [r = route.value_or(nullptr),
                                                 tunnel](std::shared_ptr<common::socket::TcpConn> conn) {
    // The handler below still runs with the null route and returns at once, so the serve callback
    // has a task to give back in either case.
    if (!r) conn->Close();  // the moment before a bad target closes the socket
    return HandleTCP(r, tunnel, std::move(conn));
  };
  auto l = adapter::inbound::ListenContext("tcp", address, std::move(serve));
  if (!l) return Fail(l.error());
  if (!route) {
    (*l)->Close();
    return Fail(route.error());
  }
  return std::make_unique<Listener>(std::move(*l), std::string(address));
}

Result<std::unique_ptr<udpserver::Server>> NewUDP(std::string_view address, std::string_view target, std::string proxy,
                                                  std::shared_ptr<constant::Tunnel> tunnel, Additions additions) {
  // As with TCP, the target error is held back until after the bind, so an address that cannot be
  // bound is reported first.
  auto route = MakeRoute(target, std::move(proxy), std::move(additions));
  udpserver::Receive receive = [r = route.value_or(nullptr), tunnel](const std::shared_ptr<udpserver::Replier>& replier,
                                                                     common::pool::Bytes buf, size_t n,
                                                                     net::SocketAddr from) {
    if (!r) {  // a datagram in the moment before a bad target closes the socket
      common::pool::Put(std::move(buf));
      return;
    }
    // A view into buf, cut to the n bytes received. It is taken before buf moves into the packet
    // and needs that move to leave the bytes where they are.
    const auto payload = buf.span().first(n);
    // The null encoder makes replies go back as bare payload, without the address they came from.
    auto packet = std::make_shared<udpserver::Packet>(replier, nullptr, std::move(buf), payload, std::move(from));
    auto metadata = adapter::inbound::NewPacket(r->target, *packet, constant::Type::kTUNNEL, r->additions);
    tunnel->HandleUDPPacket(std::move(packet), std::move(metadata));
  };
  auto s = udpserver::Server::Listen(address, std::move(receive));
  if (!s) return Fail(s.error());
  if (!route) {
    (*s)->Close();
    return Fail(route.error());
  }
  return s;
}

}  // namespace harlix::listener::tunnel
