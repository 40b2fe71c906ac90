// The tunnel every inbound hands its connections and datagrams to: the TCP
// road (admit, prepare, choose, dial with retries, track, relay) and the UDP
// road (worker queues, one flow per client address in the NAT table).
#pragma once

#include <memory>

#include "Harlix/common/runtime/task.h"
#include "Harlix/constant/tunnel.h"

namespace harlix::tunnel::road {

// The process's one tunnel. Routing follows the live state of the tunnel
// package (sets, mode, status).
std::shared_ptr<constant::Tunnel> Default();

// Whether the current status admits a connection of inbound type `type`.
bool IsHandle(constant::Type type);

// The idle time after which a UDP flow ends (the settings' UDPTimeout).
Duration UDPTimeout();

}  // namespace harlix::tunnel::road
