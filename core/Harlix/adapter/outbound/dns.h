// The DNS outbound: answers DNS queries sent to it, over a stream (two-byte
// length framing) or as datagrams, with the engine's own DNS service instead
// of forwarding them anywhere.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Harlix/adapter/outbound/base.h"

namespace harlix::adapter::outbound {

// The engine's DNS service as the DNS outbound uses it: one query message in
// wire form → the answer message in wire form. An error means no answer (a
// query that does not parse, an answer that cannot be packed); a failure of
// the service itself is an answer with response code 2.
using DnsAnswerer = std::function<Task<Result<std::vector<std::byte>>>(ContextPtr ctx, std::vector<std::byte> query)>;

// Installs the DNS service every DNS outbound answers with; without one,
// queries get no answer.
void SetDnsAnswerer(DnsAnswerer answerer);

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
};

// The configuration entry of type "dns".
std::shared_ptr<Dns> NewDnsWithOption(const std::string& name, const BasicOption& basic);

}  // namespace harlix::adapter::outbound
