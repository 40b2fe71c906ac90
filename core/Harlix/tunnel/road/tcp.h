// The TCP road of one accepted connection.
#pragma once

#include <memory>

#include "Harlix/common/runtime/task.h"
#include "Harlix/context/conn.h"
#include "Harlix/tunnel/state.h"
#include "Harlix/tunnel/statistic/manager.h"

namespace harlix::tunnel::road {

// Runs one connection from admission to the end of its relay, tracked with
// `statistics` and routed by `state` (the tunnel's, which outlive the call);
// the inbound connection is closed on every way out.
Task<void> HandleTCPConn(std::shared_ptr<context::ConnContext> cc, const statistic::ManagerPtr& statistics,
                         const State& state);

}  // namespace harlix::tunnel::road
