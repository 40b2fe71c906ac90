#include "Harlix/listener/server/server.h"

#include <atomic>

#include "Harlix/adapter/inbound/lan.h"
#include "Harlix/adapter/inbound/listen.h"
#include "Harlix/common/socket/spread_listener.h"
#include "Harlix/common/socket/tcp.h"

namespace harlix::listener::server {

using common::socket::SpreadListener;
using common::socket::TcpConn;

struct Listener::State {
  std::shared_ptr<constant::Tunnel> tunnel;
  auth::AuthStorePtr store;
  AdditionsPtr additions;
  bool default_listener = false;
  Handler handler;
  std::string raw_address;
  std::string bound;
  std::unique_ptr<SpreadListener> listener;
  std::atomic<bool> closed{false};
};

namespace {

// The LAN lists first, then the handler with the store this client gets.
Task<void> Serve(std::weak_ptr<Listener::State> weak, std::shared_ptr<TcpConn> conn) {
  auto s = weak.lock();
  if (!s) {
    conn->Close();
    co_return;
  }
  auth::AuthStorePtr store = s->store;
  if (s->default_listener || store == auth::Default()) {
    const net::SocketAddr remote = conn->RemoteAddr();
    if (!adapter::inbound::IsRemoteAddrDisAllowed(remote)) {
      conn->Close();
      co_return;
    }
    if (adapter::inbound::SkipAuthRemoteAddr(remote)) store = auth::Nil();
  }
  co_await s->handler(std::move(conn), s->tunnel, std::move(store), s->additions);
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::New(const config::AuthServer& cfg,
                                                std::shared_ptr<constant::Tunnel> tunnel,
                                                adapter::inbound::Additions additions, std::string default_name,
                                                Handler handler) {
  auto s = std::make_shared<State>();
  s->tunnel = std::move(tunnel);
  s->store = cfg.auth_store ? cfg.auth_store : auth::Default();
  s->default_listener = additions.empty();
  if (s->default_listener) {
    additions = {adapter::inbound::WithInName(std::move(default_name)), adapter::inbound::WithSpecialRules("")};
  }
  s->additions = std::make_shared<const adapter::inbound::Additions>(std::move(additions));
  s->handler = std::move(handler);
  s->raw_address = cfg.listen;

  // Held weakly: the state holds the listening sockets, which hold this.
  std::weak_ptr<State> weak = s;
  SpreadListener::Serve serve = [weak](std::shared_ptr<TcpConn> conn) { return Serve(weak, std::move(conn)); };
  auto l = adapter::inbound::ListenContext("tcp", cfg.listen, std::move(serve));
  if (!l) return Fail(l.error());
  // The socket is bound before the TLS settings are looked at, so a bind
  // failure is what the caller hears about when both are wrong.
  if (!cfg.certificate.empty() && !cfg.private_key.empty()) {
    (*l)->Close();
    return Fail(Error::New("TLS on this listener is not supported yet", ErrorKind::kUnsupported));
  }
  s->bound = (*l)->Addr().String();
  s->listener = std::move(*l);
  return std::make_unique<Listener>(std::move(s));
}

Listener::Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}

Listener::~Listener() { Close(); }

std::string Listener::Address() const { return state_->bound; }
const std::string& Listener::RawAddress() const { return state_->raw_address; }

Error Listener::Close() {
  if (state_->closed.exchange(true)) return {};
  return state_->listener->Close();
}

Task<void> Listener::Wait() { co_await state_->listener->Wait(); }
void Listener::WaitBlocking() { state_->listener->WaitBlocking(); }

}  // namespace harlix::listener::server
