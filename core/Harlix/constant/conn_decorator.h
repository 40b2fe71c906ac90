// Base classes for decorators of the outbound connection contracts: every
// operation, chain and remote destination included, goes to the wrapped
// connection; subclasses override what they change.
#pragma once

#include "Harlix/common/net/decorator.h"
#include "Harlix/common/pool/buffer.h"
#include "Harlix/constant/adapters.h"

namespace harlix::constant {

// The chain is kept by the wrapped connection, not here, so a name appended through the decorator
// also shows on the inner connection and on other decorators around it.
class PassThroughOutboundConn : public net::BasicPassThroughConn<Conn> {
 public:
  using BasicPassThroughConn::BasicPassThroughConn;

  const Chain& Chains() const override { return inner_->Chains(); }
  void AppendToChains(const ProxyAdapter& adapter) override { inner_->AppendToChains(adapter); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }
  Task<Error> ReadBuffer(common::pool::Buffer& buf) override { return inner_->ReadBuffer(buf); }
  // The buffer arrives by value and is moved on, so its ownership passes through to the inner
  // connection.
  Task<Error> WriteBuffer(common::pool::Buffer buf) override { return inner_->WriteBuffer(std::move(buf)); }
};

class PassThroughOutboundPacketConn : public net::BasicPassThroughPacketConn<PacketConn> {
 public:
  // The base is initialised before pc_, so it gets a copy of the pointer and only then is `inner`
  // moved. Moving it in the base initialiser would leave pc_ null.
  explicit PassThroughOutboundPacketConn(PacketConnPtr inner)
      : BasicPassThroughPacketConn(inner), pc_(std::move(inner)) {}

  Task<net::packet::WaitReadResult> WaitReadFrom() override { return pc_->WaitReadFrom(); }
  const Chain& Chains() const override { return pc_->Chains(); }
  void AppendToChains(const ProxyAdapter& adapter) override { pc_->AppendToChains(adapter); }
  std::string RemoteDestination() const override { return pc_->RemoteDestination(); }
  Task<Error> ResolveUDP(ContextPtr ctx, const MetadataPtr& metadata) override {
    return pc_->ResolveUDP(std::move(ctx), metadata);
  }

 protected:
  // The operations forwarded in this class go through this pointer. A subclass that replaces it
  // redirects only these, not what the base forwards with the pointer it was given.
  PacketConnPtr pc_;
};

}  // namespace harlix::constant
