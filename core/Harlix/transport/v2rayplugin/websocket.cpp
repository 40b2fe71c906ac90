/*
 * Opens a WebSocket over a given connection, in TLS when the option asks for it, and optionally
 * puts one multiplexed stream on top. Both entry points go through OpenWebsocket and return its
 * result unchanged when it failed or Mux is off. Otherwise one wraps the socket in a Mux.Cool
 * stream, and the other starts an smux session and returns its single stream tied to that session.
 */
#include "Harlix/transport/v2rayplugin/websocket.h"

#include "Harlix/common/net/decorator.h"
#include "Harlix/component/ca/config.h"
#include "Harlix/transport/kcptun/smux.h"
#include "Harlix/transport/v2rayplugin/mux.h"
#include "Harlix/transport/vmess/websocket.h"

namespace harlix::transport::v2rayplugin {

namespace {

// The WebSocket both plug-ins open, in TLS when asked.
Task<Result<net::NetConnPtr>> OpenWebsocket(ContextPtr ctx, net::NetConnPtr conn, const Option& option,
                                            bool http_upgrade) {
  vmess::WebsocketConfig cfg;
  cfg.Host = option.Host;
  cfg.Port = option.Port;
  cfg.Path = option.Path;
  cfg.ECHConfig = option.ECHConfig;
  if (http_upgrade) {
    cfg.V2rayHttpUpgrade = option.V2rayHttpUpgrade;
    cfg.V2rayHttpUpgradeFastOpen = option.V2rayHttpUpgradeFastOpen;
  }
  // Keys are canonicalised so the Host lookup below finds the header however it was spelled.
  // Spellings that map to the same key overwrite each other, and the last in map order stays.
  for (const auto& [k, v] : option.Headers) cfg.Headers[vmess::CanonicalHeaderKey(k)] = {v};
  if (option.TLS) {
    auto tls = std::make_shared<component::ca::TLSConfig>();
    tls->server_name = option.Host;
    tls->insecure_skip_verify = option.SkipCertVerify;
    // The WebSocket upgrade is an HTTP/1.1 mechanism, so HTTP/2 is not offered to the server.
    tls->next_protos = {"http/1.1"};
    component::ca::Option opt;
    opt.tls_config = tls;
    opt.fingerprint = option.Fingerprint;
    opt.certificate = option.Certificate;
    opt.private_key = option.PrivateKey;
    auto done = component::ca::GetTLSConfig(std::move(opt));
    if (!done.has_value()) co_return Fail(done.error());
    const std::string host_header = vmess::HeaderGet(cfg.Headers, "Host");
    // Replaces the name set from option.Host, so the TLS server name follows the Host header sent
    // in the request.
    if (!host_header.empty()) tls->server_name = host_header;
    cfg.TLS = true;
    cfg.TLSConfig = std::move(tls);
  }
  co_return co_await vmess::StreamWebsocketConn(std::move(ctx), std::move(conn), cfg);
}

// gost-plugin's stream: closing it closes its session, and the stream's
// failure is reported before the session's.
class MuxConn final : public net::PassThroughConn {
 public:
  MuxConn(net::NetConnPtr stream, std::shared_ptr<kcptun::SmuxSession> session)
      : PassThroughConn(std::move(stream)), session_(std::move(session)) {}
  Error Close() override {
    Error stream = inner_->Close();
    Error session = session_->Close();
    // A session that is already closed counts as success, so closing the stream does not report it
    // as a failure.
    if (session == errors::Closed()) session = Error();
    return stream ? stream : session;
  }

 private:
  std::shared_ptr<kcptun::SmuxSession> session_;
};

}  // namespace

// As a coroutine it keeps only a reference to option, which the caller must keep alive until the
// task finishes.
Task<Result<net::NetConnPtr>> NewV2rayObfs(ContextPtr ctx, net::NetConnPtr conn, const Option& option) {
  auto ws = co_await OpenWebsocket(std::move(ctx), std::move(conn), option, true);
  if (!ws.has_value() || !option.Mux) co_return ws;
  // Nothing is sent here: the opening frame waits for the first write on the returned stream.
  co_return NewMux(std::move(*ws), 0, 0, "127.0.0.1", "");
}

Task<Result<net::NetConnPtr>> NewGostWebsocket(ContextPtr ctx, net::NetConnPtr conn, const Option& option) {
  auto ws = co_await OpenWebsocket(std::move(ctx), std::move(conn), option, false);
  if (!ws.has_value() || !option.Mux) co_return ws;
  kcptun::SmuxConfig cfg;
  cfg.Version = 1;
  cfg.KeepAliveDisabled = true;
  cfg.KeepAliveInterval = std::chrono::seconds(10);
  cfg.KeepAliveTimeout = std::chrono::seconds(30);
  cfg.MaxFrameSize = 32768;
  cfg.MaxReceiveBuffer = 4194304;
  cfg.MaxStreamBuffer = 65536;
  // Checked before the session takes over the WebSocket.
  if (Error e = kcptun::VerifySmuxConfig(cfg)) co_return Fail(e);
  auto session = kcptun::SmuxSession::New(std::move(*ws), cfg, /*client=*/true);
  auto stream = co_await session->OpenStream();
  if (!stream.has_value()) {
    // The session owns the WebSocket by now, so it has to be closed here; the caller gets only the
    // error.
    session->Close();
    co_return Fail(stream.error());
  }
  // The returned connection holds the session as well, so the session lives at least as long as
  // its stream.
  co_return net::NetConnPtr(std::make_shared<MuxConn>(std::move(*stream), std::move(session)));
}

}  // namespace harlix::transport::v2rayplugin
