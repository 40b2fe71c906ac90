/*
 * Wraps a proxy adapter and ties its closing to the wrapper's lifetime. Dial and listen calls go
 * to the wrapped adapter, and their results pass through Held, which stores a shared pointer to
 * the wrapper in each connection able to hold one. Once the configuration and these connections
 * have released the wrapper, its destructor runs Close. An earlier explicit Close has the same
 * effect and makes the later one a no-op.
 */
#include "Harlix/adapter/outbound/autoclose.h"

#include <mutex>

#include "Harlix/adapter/outbound/conn.h"
#include "Harlix/constant/adapter_forwarder.h"
#include "Harlix/log/log.h"

namespace harlix::adapter::outbound {
namespace {

class AutoCloseProxyAdapter final : public constant::AdapterForwarder<constant::ProxyAdapter>,
                                    public std::enable_shared_from_this<AutoCloseProxyAdapter> {
 public:
  explicit AutoCloseProxyAdapter(constant::ProxyAdapterPtr adapter) : AdapterForwarder(std::move(adapter)) {}
  ~AutoCloseProxyAdapter() override { Close(); }

  // Whichever call comes first closes the adapter; a concurrent caller waits in call_once until
  // that is done. Every caller therefore reads the finished `close_err_` and gets the same result.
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
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                            const constant::MetadataPtr& metadata) override {
    return Held(adapter_->ListenPacketContext(std::move(ctx), metadata));
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                               const constant::MetadataPtr& metadata) override {
    return Held(adapter_->ListenPacketWithDialer(std::move(ctx), dialer, metadata));
  }
  Result<std::string> MarshalJSON() const override { return adapter_->MarshalJSON(); }
  // Passes straight through without Held, so the stream returned here adds no reference to the
  // wrapper.
  Task<Result<net::NetConnPtr>> StreamConnContext(ContextPtr ctx, net::NetConnPtr c,
                                                  const constant::MetadataPtr& metadata) override {
    return adapter_->StreamConnContext(std::move(ctx), std::move(c), metadata);
  }

 private:
  // The connection `dial` makes keeps this wrapper alive.
  template <class C>
  Task<Result<C>> Held(Task<Result<C>> dial) {
    // Nothing is attached until the dial has ended, and a failed dial is returned as it came. A
    // connection that is no RefHolder is returned too, but does not extend the wrapper's life.
    auto r = co_await std::move(dial);
    if (r.has_value()) {
      if (auto* holder = dynamic_cast<RefHolder*>(r->get())) holder->AddRef(shared_from_this());
    }
    co_return r;
  }

  std::once_flag close_once_;
  Error close_err_;
};

}  // namespace

constant::ProxyAdapterPtr NewAutoCloseProxyAdapter(constant::ProxyAdapterPtr adapter) {
  // shared_from_this in Held works only because the wrapper is created under a shared_ptr here.
  return std::make_shared<AutoCloseProxyAdapter>(std::move(adapter));
}

}  // namespace harlix::adapter::outbound
