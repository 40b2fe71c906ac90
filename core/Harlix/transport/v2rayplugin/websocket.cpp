#include "Harlix/transport/v2rayplugin/websocket.h"

#include "Harlix/component/ca/config.h"
#include "Harlix/transport/v2rayplugin/mux.h"
#include "Harlix/transport/vmess/websocket.h"

namespace harlix::transport::v2rayplugin {

Task<Result<net::NetConnPtr>> NewV2rayObfs(ContextPtr ctx, net::NetConnPtr conn, const Option& option) {
  vmess::WebsocketConfig cfg;
  cfg.Host = option.Host;
  cfg.Port = option.Port;
  cfg.Path = option.Path;
  cfg.ECHConfig = option.ECHConfig;
  cfg.V2rayHttpUpgrade = option.V2rayHttpUpgrade;
  cfg.V2rayHttpUpgradeFastOpen = option.V2rayHttpUpgradeFastOpen;
  for (const auto& [k, v] : option.Headers) cfg.Headers[vmess::CanonicalHeaderKey(k)] = {v};
  if (option.TLS) {
    auto tls = std::make_shared<component::ca::TLSConfig>();
    tls->server_name = option.Host;
    tls->insecure_skip_verify = option.SkipCertVerify;
    tls->next_protos = {"http/1.1"};
    component::ca::Option opt;
    opt.tls_config = tls;
    opt.fingerprint = option.Fingerprint;
    opt.certificate = option.Certificate;
    opt.private_key = option.PrivateKey;
    auto done = component::ca::GetTLSConfig(std::move(opt));
    if (!done.has_value()) co_return Fail(done.error());
    const std::string host_header = vmess::HeaderGet(cfg.Headers, "Host");
    if (!host_header.empty()) tls->server_name = host_header;
    cfg.TLS = true;
    cfg.TLSConfig = std::move(tls);
  }
  auto ws = co_await vmess::StreamWebsocketConn(std::move(ctx), std::move(conn), cfg);
  if (!ws.has_value() || !option.Mux) co_return ws;
  co_return NewMux(std::move(*ws), 0, 0, "127.0.0.1", "");
}

}  // namespace harlix::transport::v2rayplugin
