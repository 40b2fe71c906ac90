#include "Harlix/adapter/outbound/stream_dial.h"

#include "Harlix/adapter/outbound/conn.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/handshake.h"
#include "Harlix/component/ca/tls_conn.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/component/proxydialer/proxydialer.h"

namespace harlix::adapter::outbound {
namespace {

class BorrowedDialer final : public constant::Dialer {
 public:
  explicit BorrowedDialer(constant::Dialer& d) : d_(d) {}
  Task<Result<net::NetConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override {
    return d_.DialContext(std::move(ctx), std::move(network), std::move(address));
  }
  Task<Result<net::NetPacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                   netip::AddrPort remote) override {
    return d_.ListenPacket(std::move(ctx), std::move(network), std::move(address), remote);
  }

 private:
  constant::Dialer& d_;
};

}  // namespace

std::shared_ptr<constant::Dialer> BorrowDialer(constant::Dialer& dialer) {
  return std::make_shared<BorrowedDialer>(dialer);
}

Result<std::shared_ptr<constant::Dialer>> BorrowDialerWithProxy(constant::Dialer& dialer,
                                                                const std::string& dialer_proxy) {
  std::shared_ptr<constant::Dialer> d = BorrowDialer(dialer);
  if (dialer_proxy.empty()) return d;
  return component::proxydialer::NewByName(dialer_proxy, d);
}

Task<Result<constant::ConnPtr>> DialStream(ContextPtr ctx, Base& adapter, const std::string& dialer_proxy,
                                           const constant::MetadataPtr& metadata) {
  auto d = std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(adapter.DialOptions()));
  co_return co_await DialStreamWithDialer(std::move(ctx), adapter, dialer_proxy, std::move(d), metadata);
}

Task<Result<constant::ConnPtr>> DialStreamWithDialer(ContextPtr ctx, Base& adapter, const std::string& dialer_proxy,
                                                     std::shared_ptr<constant::Dialer> dialer,
                                                     const constant::MetadataPtr& metadata) {
  if (!dialer_proxy.empty()) {
    auto via = component::proxydialer::NewByName(dialer_proxy, dialer);
    if (!via.has_value()) co_return Fail(via.error());
    dialer = *via;
  }
  auto c = co_await dialer->DialContext(ctx, "tcp", adapter.Addr());
  if (!c.has_value()) co_return Fail(Errorf("%s connect error: %w", adapter.Addr(), c.error()));
  net::NetConnPtr raw = *c;
  auto s = co_await adapter.StreamConnContext(ctx, raw, metadata);
  if (!s.has_value()) {
    raw->Close();
    co_return Fail(s.error());
  }
  co_return NewConn(*s, adapter);
}

Task<Result<net::NetConnPtr>> TLSHandshake(net::NetConnPtr c, component::ca::TLSConfigPtr cfg, ContextPtr ctx) {
  auto tls = component::ca::TLSConn::Client(c, cfg);
  if (!tls.has_value()) co_return Fail(tls.error());
  auto guard = net::SetupContextForConn(ctx, c);
  Error err = co_await (*tls)->Handshake();
  co_await guard.Done(&err);
  if (err) co_return Fail(err);
  co_return net::NetConnPtr(*tls);
}

}  // namespace harlix::adapter::outbound
