// The outbounds that need no proxy server: Direct connects to the
// destination itself; Reject answers with a connection that carries nothing
// (or, for REJECT-DROP, one that stays silent for a minute).
#pragma once

#include <memory>
#include <string>

#include "Harlix/adapter/outbound/base.h"
#include "Harlix/component/loopback/detector.h"

namespace harlix::adapter::outbound {

class Direct final : public Base {
 public:
  // `opt.type` is kDirect or kCompatible. A loopback detector of its own
  // unless DISABLE_LOOPBACK_DETECTOR is set.
  explicit Direct(BaseOption opt);

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                            const constant::MetadataPtr& metadata) override;
  // Resolves through the direct resolver when the record has a host and
  // either no IP or a separate direct resolver is configured.
  Task<Error> ResolveUDP(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  bool IsL3Protocol(const constant::MetadataPtr&) const override { return true; }

 private:
  std::shared_ptr<component::loopback::Detector> loop_back_;
};

class Reject final : public Base {
 public:
  // `opt.type` is kReject, kRejectDrop or kPass; `drop` holds the connection.
  Reject(BaseOption opt, bool drop);

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                            const constant::MetadataPtr& metadata) override;
  // Sets the destination IP to 0.0.0.0 when the record has none.
  Task<Error> ResolveUDP(ContextPtr ctx, const constant::MetadataPtr& metadata) override;

 private:
  bool drop_;
};

// How long the holding connection of REJECT-DROP stays silent (the
// settings' DropHold, 60 s unless a test shortened it).
Duration DropHold();

// The built-in outbounds, each with udp on, preference dual, no address.
std::shared_ptr<Direct> NewDirect();      // "DIRECT"
std::shared_ptr<Direct> NewCompatible();  // "COMPATIBLE"
std::shared_ptr<Reject> NewReject();      // "REJECT"
std::shared_ptr<Reject> NewRejectDrop();  // "REJECT-DROP"
std::shared_ptr<Reject> NewPass();        // "PASS"

// The configuration entries of type "direct" and "reject".
std::shared_ptr<Direct> NewDirectWithOption(const std::string& name, const BasicOption& basic);
std::shared_ptr<Reject> NewRejectWithOption(const std::string& name);

}  // namespace harlix::adapter::outbound
