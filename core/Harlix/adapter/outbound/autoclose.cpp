#include "Harlix/adapter/outbound/autoclose.h"

#include <mutex>

#include "Harlix/adapter/outbound/conn.h"
#include "Harlix/log/log.h"

namespace harlix::adapter::outbound {
namespace {

class AutoCloseProxyAdapter final : public constant::ProxyAdapter,
                                    public std::enable_shared_from_this<AutoCloseProxyAdapter> {
 public:
  explicit AutoCloseProxyAdapter(constant::ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}
  ~AutoCloseProxyAdapter() override { Close(); }

  std::string Addr() const override { return adapter_->Addr(); }
  Error Close() override {
    std::call_once(close_once_, [this] {
      log::Debugln("Closing outdated proxy [%s]", adapter_->Name());
      close_err_ = adapter_->Close();
    });
    return close_err_;
  }
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) override {
    return Held(adapter_->DialContext(std::move(ctx), metadata));
  }
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                        const constant::MetadataPtr& metadata) override {
    return Held(adapter_->DialContextWithDialer(std::move(ctx), dialer, metadata));
  }
  bool IsL3Protocol(const constant::MetadataPtr& metadata) const override { return adapter_->IsL3Protocol(metadata); }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                            const constant::MetadataPtr& metadata) override {
    return Held(adapter_->ListenPacketContext(std::move(ctx), metadata));
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                               const constant::MetadataPtr& metadata) override {
    return Held(adapter_->ListenPacketWithDialer(std::move(ctx), dialer, metadata));
  }
  Result<std::string> MarshalJSON() const override { return adapter_->MarshalJSON(); }
  const std::string& Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  Task<Result<net::NetConnPtr>> StreamConnContext(ContextPtr ctx, net::NetConnPtr c,
                                                  const constant::MetadataPtr& metadata) override {
    return adapter_->StreamConnContext(std::move(ctx), std::move(c), metadata);
  }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::NetWork SupportWithDialer() const override { return adapter_->SupportWithDialer(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  constant::ProxyPtr Unwrap(const constant::MetadataPtr& metadata, bool touch) override {
    return adapter_->Unwrap(metadata, touch);
  }

 private:
  // The connection `dial` makes keeps this wrapper alive.
  template <class C>
  Task<Result<C>> Held(Task<Result<C>> dial) {
    auto r = co_await std::move(dial);
    if (r.has_value()) {
      if (auto* holder = dynamic_cast<RefHolder*>(r->get())) holder->AddRef(shared_from_this());
    }
    co_return r;
  }

  constant::ProxyAdapterPtr adapter_;
  std::once_flag close_once_;
  Error close_err_;
};

}  // namespace

constant::ProxyAdapterPtr NewAutoCloseProxyAdapter(constant::ProxyAdapterPtr adapter) {
  return std::make_shared<AutoCloseProxyAdapter>(std::move(adapter));
}

}  // namespace harlix::adapter::outbound
