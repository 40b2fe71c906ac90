// The general settings of the running engine: each lives in the subsystem
// that uses it (tunnel mode, dialer, keep-alive, inbound switches ...).
// updateGeneral puts a General into force everywhere (the engine's one
// applier, ApplyGeneral of hub/executor, builds on PutGeneral instead),
// GetGeneral reads the engine back, temporaryUpdateGeneral puts one in
// force for the parsing thread alone while a parse runs.
//
// The settings that act inside components (geo, the engine's HTTP requests,
// provider downloads) are published as one snapshot of the engine's
// settings (component/settings).
#pragma once

#include <functional>
#include <string>

#include "Harlix/config/general.h"
#include "Harlix/listener/config/tun.h"
#include "Harlix/listener/tuic/server.h"

namespace harlix::config {

// Puts every setting of `general` into force, in a fixed order; with
// `log_lines` the switches that announce themselves log at info level.
void updateGeneral(const General& general, bool log_lines);
// What follows the publication of `general`: with `log_lines`, "Use tcp
// concurrent" and the routing mark announced; the interface cache flushed.
void AfterPublish(const General& general, bool log_lines);

// The settings in force, read from the running engine: the TUN settings of
// the running device (else the last handed to the listener manager), the
// running TUIC server's (else a record with `enable` false).
General GetGeneral();

// Puts the general settings of `general` into `s` (the inbound ones, LAN
// access and bind address, only when asked: they belong to the listeners).
void PutGeneral(component::settings::Snapshot& s, const General& general);
void PutInbound(component::settings::Snapshot& s, const General& general);

// The TUN and TUIC-server settings between the configuration's records and
// the listener manager's (the listener layer cannot name the configuration).
listener::config::Tun ListenerTun(const Tun& c);
Tun ConfigTun(const listener::config::Tun& l);
listener::tuic::TuicServer ListenerTuic(const TuicServer& c);
TuicServer ConfigTuic(const listener::tuic::TuicServer& l);

// Puts the engine settings of `general` in force for the calling thread (a
// parse, and the requests it starts with settings::WithCurrent) and returns
// the undo, which ends that; every other thread, live traffic included, keeps
// the published settings throughout. The undo runs on the same thread, at
// most once in effect, and logs nothing.
std::function<void()> temporaryUpdateGeneral(const General& general);

// The engine-settings snapshot that `general` puts in force: the current one
// with the general settings replaced (the settings that come from elsewhere,
// such as the DNS section's, stay).
component::settings::Snapshot EngineSnapshot(const General& general);

}  // namespace harlix::config
