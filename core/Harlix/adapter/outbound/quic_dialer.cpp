/*
 * Gives QUIC clients their sockets, server addresses and TLS settings. The packet dialer keeps the
 * adapter's options and builds a new socket dialer for each call, going through another proxy when
 * one is named. The two setters fill a ClientTls in place and leave it untouched when their
 * options are absent.
 */
#include "Harlix/adapter/outbound/quic_dialer.h"

#include "Harlix/adapter/outbound/util.h"
#include "Harlix/component/ca/config.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/component/proxydialer/proxydialer.h"
#include "Harlix/transport/vmess/tls.h"

namespace harlix::adapter::outbound {
namespace {

// The packet dialer handed to the client with every call: sockets through
// the adapter's dial options (and `dialer-proxy`), addresses through the
// proxy-server resolver.
class QUICPacketDialer final : public transport::hysteria::PacketDialer {
 public:
  QUICPacketDialer(std::vector<component::dialer::Option> options, std::string dialer_proxy, constant::DNSPrefer prefer)
      : options_(std::move(options)), dialer_proxy_(std::move(dialer_proxy)), prefer_(prefer) {}
  ContextPtr Ctx() override { return Context::Background(); }
  Task<Result<net::NetPacketConnPtr>> ListenPacket(const net::SocketAddr& remote) override {
    // `d` starts as the plain dialer and may be replaced by one that goes through the named proxy
    // and is given the plain one. The name is looked up on each call, so an unknown proxy fails
    // here and not when the adapter is built.
    std::shared_ptr<constant::Dialer> d =
        std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(options_));
    if (!dialer_proxy_.empty()) {
      auto pd = component::proxydialer::NewByName(dialer_proxy_, d);
      if (!pd.has_value()) co_return Fail(pd.error());
      d = std::move(*pd);
    }
    // ":0" asks for any free local port.
    co_return co_await d->ListenPacket(Context::Background(), "udp", ":0", remote.AddrPort());
  }
  Task<Result<net::SocketAddr>> RemoteAddr(const std::string& address) override {
    co_return co_await ResolveUDPAddr(Context::Background(), "udp", address, prefer_);
  }

 private:
  const std::vector<component::dialer::Option> options_;
  const std::string dialer_proxy_;
  const constant::DNSPrefer prefer_;
};

}  // namespace

transport::hysteria::PacketDialerPtr NewQUICPacketDialer(std::vector<component::dialer::Option> options,
                                                         std::string dialer_proxy, constant::DNSPrefer prefer) {
  return std::make_shared<QUICPacketDialer>(std::move(options), std::move(dialer_proxy), prefer);
}

Error SetQUICTLSOptions(const std::string& fingerprint, const std::string& certificate, const std::string& private_key,
                        transport::quic::ClientTls& tls) {
  // With nothing configured the verification settings already in `tls` must survive, so return
  // before they are overwritten.
  if (fingerprint.empty() && certificate.empty() && private_key.empty()) return {};
  auto cfg =
      component::ca::GetTLSConfig({.fingerprint = fingerprint, .certificate = certificate, .private_key = private_key});
  if (!cfg) return cfg.error();
  tls.verify_peer_certificate = (*cfg)->verify_peer_certificate;
  // The switch is only ever turned on here; a false leaves the caller's own choice in place.
  if ((*cfg)->insecure_skip_verify) tls.insecure_skip_verify = true;
  tls.certificates = (*cfg)->certificates;
  return {};
}

Error SetQUICECH(const std::optional<ECHOptions>& ech, transport::quic::ClientTls& tls) {
  if (!ech) return {};
  auto parsed = Parse(*ech);
  if (!parsed) return parsed.error();
  // A null config without an error means ECH is off.
  if (!*parsed) return {};
  auto list = (*parsed)->ConfigList;
  // An inline list wins, and no lookup is installed.
  if (!list.empty()) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(list.data());
    tls.ech_config_list.assign(p, p + list.size());
    return {};
  }
  // The lookup runs after this function has returned, so it owns a copy of the config. The
  // coroutine reads that copy through the closure, which must therefore live until the task ends.
  tls.ech_lookup = [config = *parsed](std::string server_name) -> Task<Result<std::vector<std::uint8_t>>> {
    auto found =
        co_await transport::vmess::GetEncryptedClientHelloConfigList(config, Context::Background(), server_name);
    if (!found) co_return Fail(found.error());
    const auto* p = reinterpret_cast<const std::uint8_t*>(found->data());
    co_return std::vector<std::uint8_t>(p, p + found->size());
  };
  return {};
}

}  // namespace harlix::adapter::outbound
