// The tunnel every inbound hands its connections and datagrams to: the TCP
// road (admit, prepare, choose, dial with retries, track, relay) and the UDP
// road (worker queues, one flow per client address in the NAT table).
#pragma once

#include <memory>

#include "Harlix/common/runtime/task.h"
#include "Harlix/constant/tunnel.h"
#include "Harlix/tunnel/state.h"
#include "Harlix/tunnel/statistic/manager.h"

namespace harlix::tunnel::road {

// A tunnel whose connections and flows are tracked with `statistics` and
// routed by `state` (its sets and status; the mode from the settings). The
// engine makes one with its own manager and state.
std::shared_ptr<constant::Tunnel> New(statistic::ManagerPtr statistics, StatePtr state);

// A tunnel for programs that run no engine (test programs, benchmarks),
// made on first use with a manager and a state of its own; the engine never
// uses it.
std::shared_ptr<constant::Tunnel> Default();
// The manager that Default()'s connections and flows join.
const statistic::ManagerPtr& DefaultStatistics();
// The state that routes Default()'s connections and flows.
State& DefaultState();

// Whether the status of `state` admits a connection of inbound type `type`.
bool IsHandle(const State& state, constant::Type type);

// The idle time after which a UDP flow ends (the settings' UDPTimeout).
Duration UDPTimeout();
// The same for the flow `packet` belongs to: its listener's own idle time
// when it sets one.
Duration UDPTimeout(const constant::PacketAdapter& packet);

}  // namespace harlix::tunnel::road
