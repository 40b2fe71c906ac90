// The DNS outbound: answers DNS queries sent to it, over a stream (two-byte
// length framing) or as datagrams, with the engine's own DNS service (the
// installed `resolver::DefaultService`) instead of forwarding them anywhere.
// A failing or missing service answers SERVFAIL with the query's id and
// question; a query that does not parse gets no answer.
#pragma once

#include <memory>
#include <string>

#include "Harlix/adapter/outbound/base.h"
#include "Harlix/common/runtime/task_group.h"

namespace harlix::adapter::outbound {

inline constexpr size_t kDnsPacketSize = 2048;
inline constexpr auto kDnsQueryTimeout = std::chrono::seconds(5);

class Dns final : public Base {
 public:
  explicit Dns(BaseOption opt);

  // A stream served by the DNS service; never fails.
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  // A packet connection whose datagrams are answered by the DNS service;
  // never fails. A record without destination IP gets 127.0.0.2.
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                            const constant::MetadataPtr& metadata) override;
  Task<Error> ResolveUDP(ContextPtr ctx, const constant::MetadataPtr& metadata) override;

 private:
  // The streams being served; each ends when its connection is closed.
  TaskGroup streams_;
};

// The configuration entry of type "dns".
std::shared_ptr<Dns> NewDnsWithOption(const std::string& name, const BasicOption& basic);

}  // namespace harlix::adapter::outbound
