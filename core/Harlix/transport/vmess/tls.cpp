#include "Harlix/transport/vmess/tls.h"

#include "Harlix/common/net/handshake.h"
#include "Harlix/component/ca/tls_conn.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/component/tls/conn.h"
#include "Harlix/component/tls/reality.h"
#include "Harlix/ntp/clock.h"

namespace harlix::transport::vmess {
const Error& ErrRealityNeedsFingerprint() {
  static const Error e = Error::New("REALITY is based on uTLS, please set a client-fingerprint", ErrorKind::kInvalid);
  return e;
}

const Error& ErrECHUnsupported() {
  static const Error e = Error::New("ECH is not supported by this build yet", ErrorKind::kUnsupported);
  return e;
}

Error CheckTLSOptions(const std::string& client_fingerprint, const std::string& default_fingerprint,
                      const ECHConfigPtr& ech, const RealityConfigPtr& reality) {
  const bool browser_hello = component::tls::GetFingerprint(client_fingerprint, default_fingerprint).second;
  if (reality && !browser_hello) return ErrRealityNeedsFingerprint();
  if (ech) return ErrECHUnsupported();
  return {};
}

std::string DefaultFingerprint(const ContextPtr& ctx) {
  return component::settings::Current(ctx)->GlobalClientFingerprint;
}

Task<Result<net::NetConnPtr>> HandshakeStandardTLS(ContextPtr ctx, net::NetConnPtr conn,
                                                   std::shared_ptr<const component::ca::TLSConfig> config) {
  auto tls = component::ca::TLSConn::Client(conn, std::move(config));
  if (!tls) co_return Fail(tls.error());
  auto guard = net::SetupContextForConn(ctx, conn);
  Error err = co_await (*tls)->Handshake();
  co_await guard.Done(&err);
  if (err) co_return Fail(err);
  co_return net::NetConnPtr(*tls);
}

Task<Result<net::NetConnPtr>> StreamTLSConn(ContextPtr ctx, net::NetConnPtr conn, const TLSConfig& cfg) {
  auto base = std::make_shared<component::ca::TLSConfig>();
  base->server_name = cfg.Host;
  base->insecure_skip_verify = cfg.SkipCertVerify;
  base->next_protos = cfg.NextProtos;
  component::ca::Option option;
  option.tls_config = base;
  option.fingerprint = cfg.FingerPrint;
  option.certificate = cfg.Certificate;
  option.private_key = cfg.PrivateKey;
  auto completed = component::ca::GetTLSConfig(std::move(option));
  if (!completed) co_return Fail(completed.error());
  if (Error e = CheckTLSOptions(cfg.ClientFingerprint, DefaultFingerprint(ctx), cfg.ECH, cfg.Reality)) {
    co_return Fail(e);
  }
  // REALITY resumes nothing. (A named value: a temporary made inside the
  // co_await below would be destroyed twice by GCC 12.)
  std::shared_ptr<component::tls::SessionCache> sessions = cfg.Reality ? nullptr : cfg.Sessions;
  co_return co_await HandshakeTLS(std::move(ctx), std::move(conn), *completed, cfg.ClientFingerprint, false,
                                  std::move(sessions), cfg.Reality);
}

Task<Result<net::NetConnPtr>> HandshakeTLS(ContextPtr ctx, net::NetConnPtr conn,
                                           std::shared_ptr<const component::ca::TLSConfig> config,
                                           const std::string& client_fingerprint, bool websocket,
                                           std::shared_ptr<component::tls::SessionCache> sessions,
                                           RealityConfigPtr reality) {
  auto [id, found] = component::tls::GetFingerprint(client_fingerprint, DefaultFingerprint(ctx));
  if (reality && !found) co_return Fail(ErrRealityNeedsFingerprint());
  if (!found) co_return co_await HandshakeStandardTLS(std::move(ctx), std::move(conn), std::move(config));
  if (reality) {
    component::tls::RealityClientConfig rc;
    rc.public_key.assign(reality->PublicKey.begin(), reality->PublicKey.end());
    std::copy_n(reality->ShortID.begin(), std::min<std::size_t>(reality->ShortID.size(), rc.short_id.size()),
                rc.short_id.begin());
    rc.support_x25519mlkem768 = reality->SupportX25519MLKEM768;
    rc.now = [] { return ntp::Now(); };
    auto guard = net::SetupContextForConn(ctx, conn);
    auto client = co_await component::tls::GetRealityConn(conn, id, config->server_name, std::move(rc));
    Error err = client ? Error{} : client.error();
    co_await guard.Done(&err);
    if (err) co_return Fail(err);
    co_return net::NetConnPtr(*client);
  }
  auto own = component::tls::UConfig(*config);
  own->session_cache = std::move(sessions);
  auto client = component::tls::UConn::New(conn, std::move(own), id);
  if (!client) co_return Fail(client.error());
  if (websocket) {
    if (Error e = component::tls::BuildWebsocketHandshakeState(**client)) co_return Fail(e);
  }
  auto guard = net::SetupContextForConn(ctx, conn);
  Error err = co_await (*client)->Handshake();
  co_await guard.Done(&err);
  if (err) co_return Fail(err);
  co_return net::NetConnPtr(*client);
}

std::string NegotiatedProtocol(const net::NetConn& conn) {
  if (auto* tls = dynamic_cast<const component::ca::TLSConn*>(&conn)) return tls->NegotiatedProtocol();
  if (auto* own = dynamic_cast<const component::tls::UConn*>(&conn)) return own->NegotiatedProtocol();
  return {};
}

}  // namespace harlix::transport::vmess
