#include "Harlix/listener/server/server.h"

#include <atomic>

#include "Harlix/adapter/inbound/lan.h"
#include "Harlix/adapter/inbound/listen.h"
#include "Harlix/common/socket/spread_listener.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/component/ca/tls_conn.h"
#include "Harlix/component/ca/tls_server.h"
#include "Harlix/component/tls/ech_server.h"
#include "Harlix/listener/reality/reality.h"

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
  // Set when the listener has a certificate: every connection is a TLS
  // server session, its handshake run by the handler's first read.
  std::shared_ptr<const component::ca::TLSServerContext> tls;
  // Set when the TLS settings carry ECH keys: it reads each hello first.
  std::shared_ptr<const component::tls::EchServer> ech;
  // Set when REALITY is configured: it runs in place of the TLS server.
  std::shared_ptr<const reality::Builder> reality;
  bool refuse = false;  // the TLS settings were wrong: the listener closes again
  std::atomic<bool> closed{false};
};

namespace {

// The LAN lists first, then the handler with the store this client gets.
Task<void> Serve(std::weak_ptr<Listener::State> weak, std::shared_ptr<TcpConn> conn) {
  auto s = weak.lock();
  if (!s || s->refuse) {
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
  // Cleared by the handler once the client's request is complete.
  adapter::inbound::SetHandshakeDeadline(*conn);
  net::NetConnPtr served = conn;
  if (s->reality) {
    auto authenticated = co_await s->reality->Handshake(conn);
    if (!authenticated) {
      conn->Close();
      co_return;
    }
    served = std::move(*authenticated);
  } else if (s->tls) {
    auto wrapped = co_await component::tls::AcceptTLS(conn, s->tls, s->ech);
    if (!wrapped) {
      conn->Close();
      co_return;
    }
    served = std::move(*wrapped);
  }
  co_await s->handler(std::move(served), s->tunnel, std::move(store), s->additions);
}

// The TLS server of the listener from its settings: none without a
// certificate pair, nor with REALITY (which `reality` then gets); `ech`
// gets the ECH server of its ECH keys.
Result<std::shared_ptr<const component::ca::TLSServerContext>> ServerTLS(
    const config::AuthServer& cfg, const std::shared_ptr<constant::Tunnel>& tunnel,
    std::shared_ptr<const reality::Builder>* reality, std::shared_ptr<const component::tls::EchServer>* ech) {
  component::ca::ServerTLSOption option{cfg.certificate, cfg.private_key, cfg.client_auth_type, cfg.client_auth_cert,
                                        cfg.ech_key};
  auto tls = component::ca::LoadServerTLSConfig(option);
  if (!tls) return Fail(tls.error());
  if (!cfg.reality_config.private_key.empty()) {
    if (!tls->certificates.empty()) return Fail(Error::New("certificate is unavailable in reality"));
    if (tls->client_auth != component::ca::ClientAuthType::kNoClientCert) {
      return Fail(Error::New("client-auth is unavailable in reality"));
    }
    auto builder = reality::Builder::Build(cfg.reality_config, tunnel);
    if (!builder) return Fail(builder.error());
    *reality = *builder;
    return std::shared_ptr<const component::ca::TLSServerContext>();
  }
  if (tls->certificates.empty()) return std::shared_ptr<const component::ca::TLSServerContext>();
  auto ctx = component::ca::TLSServerContext::New(std::move(*tls));
  if (!ctx) return Fail(ctx.error());
  auto ech_server = component::tls::EchServer::New(*ctx);
  if (!ech_server) return Fail(ech_server.error());
  *ech = *ech_server;
  return ctx;
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::New(const config::AuthServer& cfg, std::shared_ptr<constant::Tunnel> tunnel,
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

  // Read before the socket accepts anything, so that no connection is
  // served without its TLS.
  auto tls = ServerTLS(cfg, s->tunnel, &s->reality, &s->ech);
  if (tls) s->tls = *tls;
  s->refuse = !tls;

  // Held weakly: the state holds the listening sockets, which hold this.
  std::weak_ptr<State> weak = s;
  SpreadListener::Serve serve = [weak](std::shared_ptr<TcpConn> conn) { return Serve(weak, std::move(conn)); };
  auto l = adapter::inbound::ListenContext("tcp", cfg.listen, std::move(serve));
  if (!l) return Fail(l.error());
  // A bind failure is what the caller hears about when the TLS settings
  // are wrong too; a listener with wrong settings closes again at once,
  // without serving what it accepted meanwhile.
  if (!tls) {
    (*l)->Close();
    return Fail(tls.error());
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

Error Listener::Drain() {
  state_->closed.store(true);
  return state_->listener->Drain();
}

int Listener::Serving() const { return state_->listener->Serving(); }

Task<void> Listener::Wait() { co_await state_->listener->Wait(); }
void Listener::WaitBlocking() { state_->listener->WaitBlocking(); }

}  // namespace harlix::listener::server
