// The sender of one UDP flow: the client's datagrams wait in its queue until
// the flow is dialled, then go out through the flow's packet connection; it
// remembers which address it used for each destination the client named, so
// replies can carry the address the client used as their source.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/constant/tunnel.h"

namespace harlix::tunnel::road {

class PacketSender final : public constant::PacketSender {
 public:
  static constexpr size_t kQueueSize = 128;

  PacketSender();
  ~PacketSender() override;

  void AddMapping(const constant::MetadataPtr& client, const constant::MetadataPtr& rewritten) override;
  void Close() override;
  Task<Error> DoSniff(const constant::MetadataPtr& metadata) override;
  Task<void> Process(constant::PacketConnPtr pc, constant::WriteBackProxyPtr wb) override;
  net::SocketAddr RestoreReadFrom(const net::SocketAddr& addr) const override;
  void Send(constant::PacketAdapterPtr packet) override;

 private:
  // Forwards one datagram through `pc`; the datagram is dropped afterwards.
  Task<void> ProcessPacket(const constant::PacketConnPtr& pc, const constant::PacketAdapterPtr& packet);
  netip::Addr OriginToTarget(const std::string& origin) const;

  ContextPtr ctx_;
  CancelFunc cancel_;
  Chan<constant::PacketAdapterPtr> ch_{kQueueSize};
  mutable std::shared_mutex mapping_mu_;
  std::map<std::string, netip::Addr> origin_to_target_;
  std::map<netip::Addr, netip::Addr> target_to_origin_;
};

std::shared_ptr<PacketSender> NewPacketSender();

}  // namespace harlix::tunnel::road
