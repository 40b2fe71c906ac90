// The one applier of the general settings. Each route that changes them (a
// whole configuration, the command channel's patch, the control interface's
// patch) builds the next config::General from what it holds as current and
// hands it here; the settings are published as one snapshot, so a reader
// never sees half of an update, and the listeners are brought in line from
// that same record.
#pragma once

#include <functional>

#include "Harlix/component/settings/settings.h"
#include "Harlix/config/general.h"

namespace harlix::hub::executor {

// What an application touches besides the general settings proper.
struct GeneralScope {
  // With it, the inbound settings (LAN access, its allowed and refused
  // sources, skip-auth sources, bind address) are published from the record
  // and every port listener, the Shadowsocks, VMess and TUIC servers and the
  // TUN device are recreated from it (each keeps a running listener whose
  // setting is unchanged). Without it, none of them changes.
  bool listeners = false;
  // Announces "Use tcp concurrent" and the routing mark (a whole
  // configuration does; a patch does not).
  bool log_lines = false;
  // Settings of other sections carried in the same snapshot.
  std::function<void(component::settings::Snapshot&)> also;
};

// Puts `next` into force: one publication of the engine's settings (mode,
// find-process mode, IPv6, log level, sniffing switch, dialing, keep-alive,
// geo and HTTP settings, and what `scope` adds), the interface cache
// flushed, then the listeners when `scope` asks for them.
void ApplyGeneral(const config::General& next, const GeneralScope& scope);

// The running engine's general settings (config::GetGeneral) with the
// sniffing switch as set, not as the installed dispatcher lets it act: the
// base a patch is laid over.
config::General RunningGeneral();

}  // namespace harlix::hub::executor
