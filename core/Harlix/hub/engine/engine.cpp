#include "Harlix/hub/engine/engine.h"

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/config/config.h"
#include "Harlix/constant/inner_services.h"
#include "Harlix/dns/init.h"
#include "Harlix/hub/channel/channel.h"
#include "Harlix/log/log.h"
#include "Harlix/tunnel/state.h"
#include "Harlix/tunnel/statistic/tracker.h"

namespace harlix::hub::engine {

Engine::Engine() {
  SetTaskFailureHandler(&log::LogTaskFailure);
  constant::InstallProxyLookup(&tunnel::LookupLiveProxy);
  constant::InstallInnerTrackers(&tunnel::statistic::TrackInnerConn, &tunnel::statistic::TrackInnerPacketConn);
  dns::InstallSystemResolver();
  config::InstallGeoDownloader();
  channel::InstallHooks();
}

component::settings::EngineSettings& Engine::Settings() const { return component::settings::Engine(); }

}  // namespace harlix::hub::engine
