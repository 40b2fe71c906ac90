#include "Harlix/transport/vmess/tls.h"

#include <array>
#include <string_view>

#include "Harlix/common/net/handshake.h"
#include "Harlix/component/ca/tls_conn.h"
#include "Harlix/log/log.h"

namespace harlix::transport::vmess {
namespace {

// The browser hellos a `client-fingerprint` may name ("none" asks for none).
constexpr std::array<std::string_view, 15> kBrowserHellos = {"random",
                                                             "chrome",
                                                             "firefox",
                                                             "safari",
                                                             "ios",
                                                             "android",
                                                             "edge",
                                                             "360",
                                                             "qq",
                                                             "chrome_psk",
                                                             "chrome_psk_shuffle",
                                                             "chrome_padding_psk_shuffle",
                                                             "chrome_pq",
                                                             "chrome_pq_psk",
                                                             "randomized"};

}  // namespace

const Error& ErrRealityNeedsFingerprint() {
  static const Error e = Error::New("REALITY is based on uTLS, please set a client-fingerprint", ErrorKind::kInvalid);
  return e;
}

const Error& ErrRealityUnsupported() {
  static const Error e = Error::New("REALITY is not supported by this build yet", ErrorKind::kUnsupported);
  return e;
}

const Error& ErrECHUnsupported() {
  static const Error e = Error::New("ECH is not supported by this build yet", ErrorKind::kUnsupported);
  return e;
}

const Error& ErrFingerprintUnsupported() {
  static const Error e =
      Error::New("client-fingerprint (browser TLS hello) is not supported by this build yet; set it to none",
                 ErrorKind::kUnsupported);
  return e;
}

bool IsBrowserFingerprint(const std::string& name) {
  if (name.empty() || name == "none") return false;
  for (std::string_view known : kBrowserHellos) {
    if (name == known) return true;
  }
  log::Warnln("wrong clientFingerprint:%s", name);
  return false;
}

Error CheckStandardClient(const std::string& client_fingerprint, const ECHConfigPtr& ech,
                          const RealityConfigPtr& reality) {
  if (IsBrowserFingerprint(client_fingerprint)) {
    return reality ? ErrRealityUnsupported() : ErrFingerprintUnsupported();
  }
  if (reality) return ErrRealityNeedsFingerprint();
  if (ech) return ErrECHUnsupported();
  return {};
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
  if (Error e = CheckStandardClient(cfg.ClientFingerprint, cfg.ECH, cfg.Reality)) co_return Fail(e);
  co_return co_await HandshakeStandardTLS(std::move(ctx), std::move(conn), *completed);
}

std::string NegotiatedProtocol(const net::NetConn& conn) {
  auto* tls = dynamic_cast<const component::ca::TLSConn*>(&conn);
  return tls ? tls->NegotiatedProtocol() : std::string();
}

}  // namespace harlix::transport::vmess
