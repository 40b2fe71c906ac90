#include "Harlix/listener/tproxy/tproxy.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "Harlix/adapter/inbound/builder.h"
#include "Harlix/adapter/inbound/listen.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/component/keepalive/keepalive.h"
#include "Harlix/transport/socks5/socks5.h"

namespace harlix::listener::tproxy {

using adapter::inbound::Additions;

namespace {

Error SetTransparent(int fd, bool v6) {
  const int on = 1;
  const int rc = v6 ? ::setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &on, sizeof on)
                    : ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, sizeof on);
  return rc == 0 ? Error() : Error::FromErrno(errno);
}

Task<void> HandleTProxy(std::shared_ptr<const Additions> additions, std::shared_ptr<constant::Tunnel> tunnel,
                        std::shared_ptr<common::socket::TcpConn> conn) {
  // The packet filter kept the client's destination as our local address.
  const auto target = transport::socks5::ParseAddrToSocksAddr(conn->LocalAddr());
  (void)component::keepalive::ApplyToSocket(conn->NativeHandle(), component::keepalive::CurrentConfig());
  auto metadata = adapter::inbound::NewSocket(target, *conn, constant::Type::kTPROXY, *additions);
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
}

Task<void> AcceptLoop(std::shared_ptr<common::socket::TcpListener> l, std::shared_ptr<const Additions> additions,
                      std::shared_ptr<constant::Tunnel> tunnel, ContextPtr ctx) {
  for (;;) {
    auto conn = co_await l->Accept();
    if (!conn) {
      if (ctx->Err()) co_return;
      continue;
    }
    Spawn(HandleTProxy(additions, tunnel, std::move(*conn)), "tproxy conn");
  }
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::New(std::string_view address, std::shared_ptr<constant::Tunnel> tunnel,
                                                Additions additions) {
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName(kDefaultName), adapter::inbound::WithSpecialRules("")};
  }
  auto at = adapter::inbound::PreResolve("tcp", address);
  if (!at) return Fail(at.error());
  auto l = common::socket::TcpListener::Listen(*at);
  if (!l) return Fail(l.error());
  std::shared_ptr<common::socket::TcpListener> shared = std::move(*l);
  if (Error e = SetTransparent(shared->NativeHandle(), !at->addr().Unmap().Is4())) {
    shared->Close();
    return Fail(e);
  }
  auto out = std::make_unique<Listener>(shared, std::string(address));
  out->loop_.Spawn(AcceptLoop(shared, std::make_shared<const Additions>(std::move(additions)), std::move(tunnel),
                              out->loop_.Ctx()),
                   "tproxy accept");
  return out;
}

Listener::Listener(std::shared_ptr<common::socket::TcpListener> l, std::string raw)
    : listener_(std::move(l)), raw_(std::move(raw)), bound_(listener_->Addr().String()) {}

Listener::~Listener() { Close(); }

Error Listener::Close() {
  if (closed_.exchange(true)) return {};
  loop_.Stop();
  return listener_->Close();
}

Error NewUDP(std::string_view address) {
  auto conn = adapter::inbound::ListenPacketContext("udp", address);
  if (!conn) return conn.error();
  (*conn)->Close();
  return Error::New("not supported on current platform", ErrorKind::kUnsupported);
}

}  // namespace harlix::listener::tproxy
