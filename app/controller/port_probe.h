// Whether something accepts TCP connections on a loopback port: how the app
// sees that a run's listener really exists, whatever the core answered.
#pragma once

#include <qcoro/qcorotask.h>

#include <chrono>

namespace norvane {

QCoro::Task<bool> acceptsOnLoopback(int port, std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

}  // namespace norvane
