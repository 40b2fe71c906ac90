/*
 * Accepts TCP connections on one or more addresses, peels off the configured layers and hands the
 * inner stream to a protocol handler. Server::New checks the transport settings, fills a State and
 * opens the sockets; each accepted connection then runs Serve, which does the REALITY or TLS
 * handshake and, if a WebSocket path or gRPC service is set, goes on through ServeHTTP. The State
 * is shared by the server and its connections, and its closed flag stops new ones. The JSON and
 * handler helpers in between serve the listeners built on top.
 */
#include "Harlix/listener/streamserver/streamserver.h"

#include <nlohmann/json.hpp>

#include "Harlix/adapter/inbound/listen.h"
#include "Harlix/common/net/buffered_conn.h"
#include "Harlix/common/socket/spread_listener.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/component/ca/tls_conn.h"
#include "Harlix/component/ca/tls_server.h"
#include "Harlix/component/tls/ech_server.h"
#include "Harlix/listener/inbound/listen_list.h"
#include "Harlix/listener/reality/reality.h"
#include "Harlix/transport/gun/gun.h"
#include "Harlix/transport/vmess/h2_client.h"
#include "Harlix/transport/vmess/websocket.h"

// GCC 12 reports a mismatched delete of the coroutine frames below, which
// Asio allocates and frees through its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harlix::listener::streamserver {

using common::socket::SpreadListener;
using common::socket::TcpConn;

// Apart from closed and listeners, the fields are set before the first socket opens and not
// changed afterwards, so connections read them without a lock.
struct Server::State {
  std::atomic<bool> closed{false};
  ConnHandler handler;
  std::string ws_path;
  transport::vmess::H2Handler grpc;  // set with a gRPC service name
  std::shared_ptr<const component::ca::TLSServerContext> tls;
  std::shared_ptr<const component::tls::EchServer> ech;  // with ECH keys
  std::shared_ptr<const reality::Builder> reality;
  std::vector<std::unique_ptr<SpreadListener>> listeners;

  bool ServesHTTP() const { return !ws_path.empty() || grpc; }
};

namespace {

namespace vmess = transport::vmess;

// The first three bytes of the HTTP/2 connection preface "PRI * HTTP/2.0" are enough to tell it
// from a WebSocket request, which starts with GET.
constexpr std::string_view kH2PrefaceStart = "PRI";

// An HTTP/1.1 request: the WebSocket route when its path (without the
// query) is the configured one, else 404.
Task<void> ServeHTTP1(std::shared_ptr<Server::State> s, net::NetConnPtr conn) {
  auto req = co_await vmess::ReadServerRequest(conn);
  if (!req) {
    conn->Close();
    co_return;
  }
  // "/ws?ed=2048" is compared as "/ws"; without a query find returns npos and substr keeps the
  // whole target.
  const std::string path = req->Target.substr(0, req->Target.find('?'));
  // An empty ws_path means only gRPC is served, so each HTTP/1.1 request gets the 404, even one
  // whose path would compare equal.
  if (s->ws_path.empty() || path != s->ws_path) {
    co_await vmess::WriteServerResponse(*conn, 404, "404 page not found\n");
    conn->Close();
    co_return;
  }
  auto upgraded = co_await vmess::StreamUpgradedWebsocketConn(*req);
  if (!upgraded) {
    co_await vmess::WriteServerResponse(*conn, 500, upgraded.error().Text());
    conn->Close();
    co_return;
  }
  // The handshake deadline from Serve has covered the request and the upgrade; left in place it
  // would cut off the long-lived stream.
  conn->SetDeadline(kNoDeadline);
  co_await s->handler(std::move(*upgraded));
}

// The HTTP side of a connection: HTTP/2 (negotiated by ALPN, or a
// cleartext connection preface) goes to the gRPC tunnel handler, anything
// else is read as an HTTP/1.1 request.
Task<void> ServeHTTP(std::shared_ptr<Server::State> s, net::NetConnPtr conn) {
  // From here on reads must go through buffered, because it holds the peeked bytes; reading conn
  // directly would lose the start of the request.
  auto buffered = net::NewBufferedConn(conn);
  auto head = co_await buffered->Peek(kH2PrefaceStart.size());
  if (!head) {
    conn->Close();
    co_return;
  }
  buffered->ResetPeeked();
  const bool h2 = std::string_view(reinterpret_cast<const char*>(head->data()), head->size()) == kH2PrefaceStart;
  // An HTTP/2 preface on a server without gRPC falls through and is treated as an HTTP/1.1
  // request.
  if (h2 && s->grpc) {
    conn->SetDeadline(kNoDeadline);
    co_await vmess::ServeH2Conn(buffered, s->grpc);
    buffered->Close();
    co_return;
  }
  co_await ServeHTTP1(std::move(s), std::move(buffered));
}

Task<void> Serve(std::weak_ptr<Server::State> weak, std::shared_ptr<TcpConn> raw) {
  // The strong reference lasts as long as the coroutine, so the State outlives the Server for
  // connections still being served. A connection accepted around Close finds the State gone or
  // closed set and is dropped.
  auto s = weak.lock();
  if (!s || s->closed) {
    raw->Close();
    co_return;
  }
  adapter::inbound::SetHandshakeDeadline(*raw);
  net::NetConnPtr conn = raw;
  // New sets at most one of reality and tls; with neither, the raw connection goes on in plain
  // text.
  if (s->reality) {
    auto authenticated = co_await s->reality->Handshake(raw);
    if (!authenticated) {
      raw->Close();
      co_return;
    }
    conn = std::move(*authenticated);
  } else if (s->tls) {
    auto tls = co_await component::tls::AcceptTLS(raw, s->tls, s->ech);
    if (!tls) {
      raw->Close();
      co_return;
    }
    conn = std::move(*tls);
  }
  if (s->ServesHTTP()) {
    co_await ServeHTTP(std::move(s), std::move(conn));
    co_return;
  }
  // Nothing on this path clears the handshake deadline, so a handler for long-lived streams has to
  // do that itself.
  co_await s->handler(std::move(conn));
}

// The ALPN list follows the routes. The caller's http flag is also true for gRPC, so a gRPC server
// offers "h2" and then "http/1.1", a WebSocket-only server just "http/1.1", and one without HTTP
// adds neither.
Result<component::ca::TLSServerConfig> LoadTLS(const Transport& t, bool http, bool grpc) {
  auto tls = component::ca::LoadServerTLSConfig(
      {t.certificate, t.private_key, t.client_auth_type, t.client_auth_cert, t.ech_key});
  if (!tls) return Fail(tls.error());
  if (grpc) tls->next_protos.push_back("h2");
  if (http) tls->next_protos.push_back("http/1.1");
  return tls;
}

}  // namespace

nlohmann::ordered_json RealityJSON(const config::RealityConfig& r) {
  const auto limit = [](const config::RealityLimitFallback& l) {
    return nlohmann::ordered_json{{"after-bytes", l.after_bytes},
                                  {"bytes-per-sec", l.bytes_per_sec},
                                  {"burst-bytes-per-sec", l.burst_bytes_per_sec}};
  };
  return {{"dest", r.dest},
          {"private-key", r.private_key},
          {"short-id", r.short_id},
          {"server-names", r.server_names},
          {"max-time-difference", r.max_time_difference},
          {"proxy", r.proxy},
          {"limit-fallback-upload", limit(r.limit_fallback_upload)},
          {"limit-fallback-download", limit(r.limit_fallback_download)}};
}

// Writes into the caller's object: new keys are appended in this order, and a key already present
// keeps its place but gets the new value.
void AddTransportFields(nlohmann::ordered_json& j, const Transport& t) {
  j["ws-path"] = t.ws_path;
  j["grpc-service-name"] = t.grpc_service_name;
  j["certificate"] = t.certificate;
  j["private-key"] = t.private_key;
  j["client-auth-type"] = t.client_auth_type;
  j["client-auth-cert"] = t.client_auth_cert;
  j["ech-key"] = t.ech_key;
  j["reality-config"] = RealityJSON(t.reality_config);
}

nlohmann::ordered_json MuxOptionJSON(const sing::MuxOption& m) {
  return {{"Padding", m.padding},
          {"Brutal", {{"Enabled", m.brutal.enabled}, {"Up", m.brutal.up}, {"Down", m.brutal.down}}}};
}

Result<sing::ListenerHandlerPtr> NewHandler(std::shared_ptr<constant::Tunnel> tunnel, constant::Type type,
                                            adapter::inbound::Additions additions, std::string_view default_name,
                                            const sing::MuxOption& mux_option) {
  // The defaults apply only to an empty list; a caller that passes any addition must include the
  // inbound name itself.
  if (additions.empty()) {
    additions.push_back(adapter::inbound::WithInName(std::string(default_name)));
    additions.push_back(adapter::inbound::WithSpecialRules(""));
  }
  return sing::ListenerHandler::New({std::move(tunnel), type, std::move(additions), Duration::zero(), mux_option});
}

// The separator depends on out being empty, so {"a:1", "b:2"} gives "a:1,b:2" and an empty list
// gives an empty string.
std::string JoinAddrs(const std::vector<std::string>& addrs) {
  std::string out;
  for (const auto& a : addrs) out += (out.empty() ? "" : ",") + a;
  return out;
}

Result<std::unique_ptr<Server>> Server::New(const std::string& listen, const Transport& transport,
                                            std::shared_ptr<constant::Tunnel> tunnel, ConnHandler handler,
                                            const std::string& plain_refusal) {
  auto s = std::make_shared<State>();
  s->handler = std::move(handler);
  s->ws_path = transport.ws_path;
  if (!transport.grpc_service_name.empty()) {
    s->grpc = transport::gun::NewServerHandler(transport.grpc_service_name, s->handler, nullptr);
  }
  // Must follow the ws_path and grpc assignments, since ServesHTTP reads them to choose the ALPN
  // list.
  auto tls = LoadTLS(transport, s->ServesHTTP(), static_cast<bool>(s->grpc));
  if (!tls) return Fail(tls.error());
  // A private key selects REALITY, which excludes a certificate and client authentication; both
  // are refused instead of ignored.
  if (!transport.reality_config.private_key.empty()) {
    if (!tls->certificates.empty()) return Fail(Error::New("certificate is unavailable in reality"));
    if (tls->client_auth != component::ca::ClientAuthType::kNoClientCert) {
      return Fail(Error::New("client-auth is unavailable in reality"));
    }
    auto builder = reality::Builder::Build(transport.reality_config, tunnel);
    if (!builder) return Fail(builder.error());
    s->reality = *builder;
  } else if (!tls->certificates.empty()) {
    // Moves the configuration out, so tls must not be read after this.
    auto ctx = component::ca::TLSServerContext::New(std::move(*tls));
    if (!ctx) return Fail(ctx.error());
    auto ech = component::tls::EchServer::New(*ctx);
    if (!ech) return Fail(ech.error());
    s->tls = *ctx;
    s->ech = *ech;
  }

  auto server = std::make_unique<Server>(s);
  // Held weakly: the state holds the listening sockets, which hold this.
  std::weak_ptr<State> weak = s;
  for (const std::string& address : inbound::SplitListen(listen)) {
    SpreadListener::Serve serve = [weak](std::shared_ptr<TcpConn> conn) { return Serve(weak, std::move(conn)); };
    auto l = adapter::inbound::ListenContext("tcp", address, std::move(serve));
    if (!l) {
      // Closes the sockets opened for earlier addresses, so a failure on the second address does
      // not leave the first one listening.
      server->Close();
      return Fail(l.error());
    }
    s->listeners.push_back(std::move(*l));
    // Tested after the socket is open, so an address that cannot be bound reports its own error
    // first. An empty plain_refusal permits serving without TLS or REALITY.
    if (!s->reality && !s->tls && !plain_refusal.empty()) {
      server->Close();
      return Fail(Error::New(plain_refusal));
    }
  }
  return server;
}

Server::~Server() { Close(); }

std::vector<std::string> Server::AddrList() const {
  std::vector<std::string> out;
  for (const auto& l : state_->listeners) out.push_back(l->Addr().String());
  return out;
}

Error Server::Close() {
  // The exchange lets one caller do the closing, even when the destructor follows an explicit
  // Close; later calls return no error. Setting the flag before the sockets close also turns away
  // connections whose Serve has not begun.
  if (state_->closed.exchange(true)) return {};
  Error last;
  for (auto& l : state_->listeners) {
    if (Error e = l->Close()) last = e;
  }
  return last;
}

}  // namespace harlix::listener::streamserver

#pragma GCC diagnostic pop
