// The UDP road: datagrams from the inbounds are spread over worker queues by
// their flow key; the first datagram of a flow makes its NAT entry and starts
// the flow (choose, dial, forward, read replies) in tasks of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Harlix/common/maphash/maphash.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/constant/adapters_packet.h"
#include "Harlix/constant/tunnel.h"
#include "Harlix/tunnel/state.h"
#include "Harlix/tunnel/statistic/manager.h"

namespace harlix::tunnel::road {

// The UDP road of one tunnel; its flows are tracked with the tunnel's
// statistics manager and routed by the tunnel's state. Its worker queues (at least four, spread over
// the runtime's workers) are made on the first datagram and end with the
// road: destroying it closes the queues, and each queue's task ends once the
// datagram in hand is handled.
class UDPRoad {
 public:
  UDPRoad(std::shared_ptr<constant::NatTable> nat, statistic::ManagerPtr statistics, StatePtr state);
  ~UDPRoad();
  UDPRoad(const UDPRoad&) = delete;
  UDPRoad& operator=(const UDPRoad&) = delete;

  // Queues one datagram on its flow's worker; drops it when the queue is full.
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata);

 private:
  void Start();

  std::shared_ptr<constant::NatTable> nat_;
  statistic::ManagerPtr statistics_;
  StatePtr state_;
  std::once_flag started_;
  std::uint64_t seed_ = common::maphash::MakeSeed();
  std::vector<std::shared_ptr<Chan<constant::PacketAdapterPtr>>> queues_;
  TaskGroup workers_;
  // The flows the workers start and their reply readers.
  std::shared_ptr<TaskGroup> flows_ = std::make_shared<TaskGroup>();
};

}  // namespace harlix::tunnel::road
