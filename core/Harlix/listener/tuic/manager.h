// The listener manager's TUIC slot (the `tuic-server` section): one server,
// recreated when its settings record changes.
#pragma once

#include <memory>

#include "Harlix/constant/tunnel.h"
#include "Harlix/listener/tuic/server.h"

namespace harlix::listener::tuic {

// An unchanged record keeps the running server; otherwise it is closed and,
// when enabled, a new one started. Failures are logged ("Start Tuic server
// error: %s"), never returned. The record is remembered either way.
void ReCreateTuic(const TuicServer& settings, std::shared_ptr<constant::Tunnel> tunnel);
// The running server's settings, else a record with `enable` false.
TuicServer GetTuicConf();
// The record of the latest recreation.
TuicServer LastTuicConf();
// Closes the running server.
void StopTuic();

}  // namespace harlix::listener::tuic
