// The general settings of the running engine: each lives in the subsystem
// that uses it (tunnel mode, dialer, keep-alive, inbound switches ...).
// updateGeneral puts a General into force everywhere, GetGeneral reads the
// engine back, temporaryUpdateGeneral applies one for the length of a parse.
//
// The settings that act inside components (geo, the engine's HTTP requests,
// provider downloads) are published as one snapshot of the engine's
// settings (component/settings).
#pragma once

#include <functional>
#include <string>

#include "Harlix/config/general.h"

namespace harlix::config {

// Puts every setting of `general` into force, in a fixed order; with
// `log_lines` the switches that announce themselves log at info level.
void updateGeneral(const General& general, bool log_lines);

// The settings in force, read from the running engine.
General GetGeneral();

// Applies `general` without log lines and returns the undo, which re-applies
// what was in force before (also without log lines). Runs the undo at most
// once.
std::function<void()> temporaryUpdateGeneral(const General& general);

// The engine-settings snapshot that `general` puts in force.
component::settings::Snapshot EngineSnapshot(const General& general);

}  // namespace harlix::config
