// The write-back proxy of a UDP flow: replies go to the flow's current
// write-back, which the flow replaces with the latest datagram's own so that
// replies leave the way the client last sent from.
#pragma once

#include <memory>

#include "Harlix/common/atomic/shared_value.h"
#include "Harlix/constant/tunnel.h"

namespace harlix::component::nat {

class WriteBackProxy final : public constant::WriteBackProxy {
 public:
  explicit WriteBackProxy(std::shared_ptr<constant::PacketWriteBack> target);

  // Forwards the reply to the current target and answers its result; fails
  // when there is no target. A target replaced meanwhile stays alive until
  // the reply it was given has been written.
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const net::SocketAddr& addr) override;
  void UpdateWriteBack(std::shared_ptr<constant::PacketWriteBack> wb) override;

 private:
  // Held as const boxes by SharedValue; the targets themselves are mutable
  // objects (WriteBack is not const), so the box is cast back on use.
  common::atomic::SharedValue<constant::PacketWriteBack> target_;
};

std::shared_ptr<WriteBackProxy> NewWriteBackProxy(std::shared_ptr<constant::PacketWriteBack> first);

}  // namespace harlix::component::nat
