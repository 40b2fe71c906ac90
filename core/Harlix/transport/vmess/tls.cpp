/*
 * Runs TLS client handshakes over an open connection with one of three clients: REALITY, the
 * engine's client with a browser hello, or the standard client. StreamTLSConn turns an outbound's
 * settings into a completed configuration and hands it to HandshakeTLS, which makes the choice.
 * ECH without REALITY always leads to the engine's client, whose settings ClientHandle completes
 * before that client is created. Each handshake sits between the setup of a context guard and the
 * guard's Done.
 */
#include "Harlix/transport/vmess/tls.h"

#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/handshake.h"
#include "Harlix/component/ca/tls_conn.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/component/tls/conn.h"
#include "Harlix/component/tls/reality.h"
#include "Harlix/ntp/clock.h"

namespace harlix::transport::vmess {
// The error is built on first use and shared, so the returned reference stays valid after the
// call.
const Error& ErrRealityNeedsFingerprint() {
  static const Error e = Error::New("REALITY is based on uTLS, please set a client-fingerprint", ErrorKind::kInvalid);
  return e;
}

Task<Result<std::vector<std::byte>>> GetEncryptedClientHelloConfigList(const ECHConfigPtr& ech, ContextPtr ctx,
                                                                       std::string server_name) {
  if (!ech->ConfigList.empty()) co_return ech->ConfigList;
  if (!ech->Lookup) co_return Fail(Error::New("no ECH configuration"));
  auto list = co_await ech->Lookup(std::move(ctx), std::move(server_name));
  // An empty list would send the real name in the clear.
  if (list && list->empty()) co_return Fail(Error::New("empty ECH configuration list"));
  // A failed lookup leaves here too, with its own error, which ClientHandle then wraps.
  co_return list;
}

Task<Error> ClientHandle(const ECHConfigPtr& ech, ContextPtr ctx, component::tls::Config& config) {
  if (!ech) co_return Error{};
  auto list = co_await GetEncryptedClientHelloConfigList(ech, std::move(ctx), config.server_name);
  if (!list) co_return Errorf("resolve ECH config error: %w", list.error());
  const auto* p = reinterpret_cast<const std::uint8_t*>(list->data());
  config.ech_config_list.assign(p, p + list->size());
  constexpr std::uint16_t kTLS13 = 0x0304;
  // ECH needs TLS 1.3, so lower bounds are lifted: a range of 0x0301 to 0x0303 becomes 0x0304 to
  // 0x0304. A bound of zero is left as it is.
  if (config.min_version != 0 && config.min_version < kTLS13) config.min_version = kTLS13;
  if (config.max_version != 0 && config.max_version < kTLS13) config.max_version = kTLS13;
  co_return Error{};
}

// Only REALITY can fail here. ECH needs no test, because HandshakeTLS falls back to the chrome
// hello when no browser hello is found.
Error CheckTLSOptions(const std::string& client_fingerprint, const std::string& default_fingerprint,
                      const ECHConfigPtr& ech, const RealityConfigPtr& reality) {
  const bool browser_hello = component::tls::GetFingerprint(client_fingerprint, default_fingerprint).second;
  (void)ech;
  if (reality && !browser_hello) return ErrRealityNeedsFingerprint();
  return {};
}

// Looked up at each call rather than stored.
std::string DefaultFingerprint(const ContextPtr& ctx) {
  return component::settings::Current(ctx)->GlobalClientFingerprint;
}

Task<Result<net::NetConnPtr>> HandshakeStandardTLS(ContextPtr ctx, net::NetConnPtr conn,
                                                   std::shared_ptr<const component::ca::TLSConfig> config) {
  auto tls = component::ca::TLSConn::Client(conn, std::move(config));
  if (!tls) co_return Fail(tls.error());
  // The guard is put on the raw connection, underneath the TLS client, and must be in place before
  // the handshake starts waiting on the peer.
  auto guard = net::SetupContextForConn(ctx, conn);
  Error err = co_await (*tls)->Handshake();
  // Done receives a pointer to err, so err is tested only after Done has finished.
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
  // A bad pin or client certificate ends the dial here, before the handshake begins.
  auto completed = component::ca::GetTLSConfig(std::move(option));
  if (!completed) co_return Fail(completed.error());
  // Stops REALITY without a browser hello early; HandshakeTLS repeats the test for callers that
  // reach it directly.
  if (Error e = CheckTLSOptions(cfg.ClientFingerprint, DefaultFingerprint(ctx), cfg.ECH, cfg.Reality)) {
    co_return Fail(e);
  }
  // REALITY resumes nothing. (A named value: a temporary made inside the
  // co_await below would be destroyed twice by GCC 12.)
  std::shared_ptr<component::tls::SessionCache> sessions = cfg.Reality ? nullptr : cfg.Sessions;
  co_return co_await HandshakeTLS(std::move(ctx), std::move(conn), *completed, cfg.ClientFingerprint, false,
                                  std::move(sessions), cfg.Reality, cfg.ECH);
}

// The coroutine keeps client_fingerprint as a reference, so the caller's string must still exist
// when the body runs.
Task<Result<net::NetConnPtr>> HandshakeTLS(ContextPtr ctx, net::NetConnPtr conn,
                                           std::shared_ptr<const component::ca::TLSConfig> config,
                                           const std::string& client_fingerprint, bool websocket,
                                           std::shared_ptr<component::tls::SessionCache> sessions,
                                           RealityConfigPtr reality, ECHConfigPtr ech) {
  auto [id, found] = component::tls::GetFingerprint(client_fingerprint, DefaultFingerprint(ctx));
  if (reality && !found) co_return Fail(ErrRealityNeedsFingerprint());
  if (ech && !reality && !found) {
    // Only the engine's client seals hellos.
    std::tie(id, found) = component::tls::GetFingerprint("chrome", "");
  }
  if (!found) co_return co_await HandshakeStandardTLS(std::move(ctx), std::move(conn), std::move(config));
  // This branch returns on its own and uses neither the session cache, the ECH settings nor the
  // websocket flag.
  if (reality) {
    component::tls::RealityClientConfig rc;
    rc.public_key.assign(reality->PublicKey.begin(), reality->PublicKey.end());
    // Copies no more than the fixed array holds; a shorter ShortID fills the front and leaves the
    // remaining bytes as they were initialised.
    std::copy_n(reality->ShortID.begin(), std::min<std::size_t>(reality->ShortID.size(), rc.short_id.size()),
                rc.short_id.begin());
    rc.support_x25519mlkem768 = reality->SupportX25519MLKEM768;
    rc.now = [] { return ntp::Now(); };
    auto guard = net::SetupContextForConn(ctx, conn);
    // No separate Handshake call follows, so the guard has to be set up before this await.
    auto client = co_await component::tls::GetRealityConn(conn, id, config->server_name, std::move(rc));
    Error err = client ? Error{} : client.error();
    co_await guard.Done(&err);
    if (err) co_return Fail(err);
    co_return net::NetConnPtr(*client);
  }
  // The incoming configuration is const and may be shared, so the session cache and the ECH list
  // go into a separate object.
  auto own = component::tls::UConfig(*config);
  own->session_cache = std::move(sessions);
  // This may wait for a lookup, and it has to come before New, which takes the settings over.
  if (Error e = co_await ClientHandle(ech, ctx, *own)) co_return Fail(e);
  auto client = component::tls::UConn::New(conn, std::move(own), id);
  if (!client) co_return Fail(client.error());
  // Has to happen between New and Handshake, because it changes the hello that Handshake sends.
  if (websocket) {
    if (Error e = component::tls::BuildWebsocketHandshakeState(**client)) co_return Fail(e);
  }
  auto guard = net::SetupContextForConn(ctx, conn);
  Error err = co_await (*client)->Handshake();
  co_await guard.Done(&err);
  if (err) co_return Fail(err);
  co_return net::NetConnPtr(*client);
}

// Tries both client types, as HandshakeTLS can return either. A TLS connection inside a decorator
// gives an empty string, since wrappers are not looked through.
std::string NegotiatedProtocol(const net::NetConn& conn) {
  if (auto* tls = dynamic_cast<const component::ca::TLSConn*>(&conn)) return tls->NegotiatedProtocol();
  if (auto* own = dynamic_cast<const component::tls::UConn*>(&conn)) return own->NegotiatedProtocol();
  return {};
}

}  // namespace harlix::transport::vmess
