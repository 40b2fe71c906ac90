// Turns a parsed configuration into the running engine: every section is
// pushed into its subsystem in a fixed order while the tunnel is held back,
// the providers start loading in the background, stored group selections
// come back, and traffic flows again. Also reads configuration files and
// shuts the engine down.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task.h"
#include "Harlix/component/updater/ui.h"
#include "Harlix/config/config.h"

namespace harlix::hub::executor {

// The largest configuration file read; only a regular file is read.
inline constexpr std::size_t kMaxConfigBytes = 64 << 20;

// The file's bytes: the file system's error when it is missing or cannot be
// read, "configuration file %s is empty" for an empty file; an error for a
// file that is not regular or is larger than kMaxConfigBytes.
Result<std::string> readConfig(const std::string& path);

// readConfig, then the whole parse. Two parses must not overlap (a parse
// puts the document's general settings into force while it runs); callers
// serialise them.
Result<config::Config> ParseWithPath(const std::string& path);

// Applies `cfg` under the executor lock; never fails (what does not load is
// logged). Provider loading outlives the call; each provider's initial load
// is told to the engine's provider_loaded observer (constant::Services)
// with its name and a nil error or the load's error (the provider then stays
// without content, and the groups that use it without those members).
Task<void> ApplyConfig(const config::Config& cfg);

// The web-UI updater of the configuration in force (made when it is
// applied); before the first, one that installs nothing on its own.
std::shared_ptr<component::updater::UIUpdater> UIUpdater();

// The one lock that the configuration work of the engine's two drivers (the
// command channel and the control interface's configuration routes) holds
// for its whole run, so they never change the configuration at once.
AsyncMutex& ConfigLock();

// Closes what only the engine's shut-down closes and saves the fake-IP pool
// state to the cache file.
void Shutdown();

// Force-sets, in every hand-switchable group of `proxies` whose name has an
// entry in `selections`, that entry's proxy name (no membership check).
void PatchSelections(const std::map<std::string, constant::ProxyPtr>& proxies,
                     const std::map<std::string, std::string>& selections);

// The NTP server address: "server:port", the server in square brackets when
// it holds a colon.
std::string NTPAddress(std::string_view server, std::int64_t port);

}  // namespace harlix::hub::executor
