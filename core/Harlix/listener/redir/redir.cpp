/*
 * Turns redirected TCP connections into tunnel traffic. Listener::New settles the additions, wraps
 * them with the tunnel in a serve callback, then resolves and binds the address. For an accepted
 * connection the callback starts HandleRedir, which looks up the original destination, applies the
 * keepalive settings and passes the connection on with its metadata.
 */
#include "Harlix/listener/redir/redir.h"

#include "Harlix/adapter/inbound/builder.h"
#include "Harlix/adapter/inbound/listen.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/component/keepalive/keepalive.h"
#include "Harlix/listener/redir/original_dst.h"

namespace harlix::listener::redir {

using adapter::inbound::Additions;

namespace {

// Takes shared pointers by value, so the coroutine frame keeps all three objects alive while it is
// suspended in the tunnel.
Task<void> HandleRedir(std::shared_ptr<const Additions> additions, std::shared_ptr<constant::Tunnel> tunnel,
                       std::shared_ptr<common::socket::TcpConn> conn) {
  auto target = OriginalDst(conn->NativeHandle());
  if (!target) {
    conn->Close();
    co_return;
  }
  (void)component::keepalive::ApplyToSocket(conn->NativeHandle(), component::keepalive::CurrentConfig());
  // Must come before the call below, which moves `conn` away.
  auto metadata = adapter::inbound::NewSocket(*target, *conn, constant::Type::kREDIR, *additions);
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::New(std::string_view address, std::shared_ptr<constant::Tunnel> tunnel,
                                                Additions additions) {
  // The defaults are all or nothing: a caller that passes even one addition gets neither the
  // default name nor the empty special rules.
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName(kDefaultName), adapter::inbound::WithSpecialRules("")};
  }
  auto shared = std::make_shared<const Additions>(std::move(additions));
  common::socket::SpreadListener::Serve serve = [shared, tunnel](std::shared_ptr<common::socket::TcpConn> conn) {
    return HandleRedir(shared, tunnel, std::move(conn));
  };
  auto at = adapter::inbound::PreResolve("tcp", address);
  if (!at) return Fail(at.error());
  auto l = common::socket::SpreadListener::Listen(*at, std::move(serve));
  if (!l) return Fail(l.error());
  return std::make_unique<Listener>(std::move(*l), std::string(address));
}

}  // namespace harlix::listener::redir
