// A base for wrappers around an outbound (the proxy wrapper, the adapter that
// closes itself after its last user): it forwards the operations that only
// describe the wrapped adapter, leaving dialing and closing to the wrapper.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "Harlix/constant/adapters.h"

namespace harlix::constant {

// `Interface` is ProxyAdapter or one of its extensions (Proxy).
template <class Interface>
class AdapterForwarder : public Interface {
 public:
  explicit AdapterForwarder(ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}

  std::string Addr() const override { return adapter_->Addr(); }
  bool IsL3Protocol(const MetadataPtr& metadata) const override { return adapter_->IsL3Protocol(metadata); }
  const std::string& Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  NetWork SupportWithDialer() const override { return adapter_->SupportWithDialer(); }
  AdapterType Type() const override { return adapter_->Type(); }
  ProxyPtr Unwrap(const MetadataPtr& metadata, bool touch) override { return adapter_->Unwrap(metadata, touch); }

 protected:
  ProxyAdapterPtr adapter_;
};

}  // namespace harlix::constant
