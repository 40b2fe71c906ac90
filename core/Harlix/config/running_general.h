// The general settings of the running engine: each lives in the subsystem
// that uses it (tunnel mode, dialer, keep-alive, inbound switches ...).
// updateGeneral puts a General into force everywhere, GetGeneral reads the
// engine back, temporaryUpdateGeneral applies one for the length of a parse.
//
// Settings that no engine subsystem holds yet (the geodata switches and
// download URLs, the global user agent, ETag support, the global client
// fingerprint, the geo update pair) are kept here, each swapped whole.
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

// The settings kept here, read by the subsystems that need them.
struct GeodataSettings {
  bool Mode = false;
  std::string Loader = "memconservative";
  std::string SiteMatcher = "succinct";
  config::GeoXUrl Urls;
};
GeodataSettings Geodata();
std::string GlobalUA();
bool ETagSupport();
std::string GlobalClientFingerprint();

// The geo update pair reported by GetGeneral (set when a configuration is
// applied).
void SetGeoUpdate(bool auto_update, std::int64_t interval_hours);

}  // namespace harlix::config
