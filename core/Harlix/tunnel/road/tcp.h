// The TCP road of one accepted connection.
#pragma once

#include <memory>

#include "Harlix/common/runtime/task.h"
#include "Harlix/context/conn.h"

namespace harlix::tunnel::road {

// Runs one connection from admission to the end of its relay; the inbound
// connection is closed on every way out.
Task<void> HandleTCPConn(std::shared_ptr<context::ConnContext> cc);

}  // namespace harlix::tunnel::road
