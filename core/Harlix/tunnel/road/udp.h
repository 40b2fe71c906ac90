// The UDP road: datagrams from the inbounds are spread over worker queues by
// their flow key; the first datagram of a flow makes its NAT entry and starts
// the flow (choose, dial, forward, read replies) in tasks of its own.
#pragma once

#include "Harlix/constant/tunnel.h"

namespace harlix::tunnel::road {

// Queues one datagram on its flow's worker; drops it when the queue is full.
void HandleUDPPacket(constant::NatTable& nat, constant::UDPPacketPtr packet, constant::MetadataPtr metadata);

}  // namespace harlix::tunnel::road
