/*
 * Builds the engine's shared objects and joins the packages through one services record. The
 * constructor starts the runtime, makes statistics, state and tunnel, fills the record with them
 * and with callbacks, and publishes it as its last use of the record. Stop takes the work down
 * again, with the runtime last.
 */
#include "Harlix/hub/engine/engine.h"

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/config/config.h"
#include "Harlix/config/dns.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/dns/init.h"
#include "Harlix/dns/resolver.h"
#include "Harlix/hub/channel/channel.h"
#include "Harlix/hub/executor/executor.h"
#include "Harlix/listener/inner/inner.h"
#include "Harlix/listener/listener.h"
#include "Harlix/log/log.h"
#include "Harlix/rules/common/geo.h"
#include "Harlix/rules/provider/rule_set.h"
#include "Harlix/tunnel/road/tunnel.h"
#include "Harlix/tunnel/state.h"
#include "Harlix/tunnel/statistic/manager.h"
#include "Harlix/tunnel/statistic/tracker.h"

namespace harlix::hub::engine {

Engine::Engine() {
  // A false result does not end construction: the engine goes on with the runtime already running.
  if (!Runtime::Start(RuntimeOptions{.on_task_failure = &log::LogTaskFailure})) {
    log::Warnln("the runtime started before the engine: failed tasks are reported on standard error");
  }
  statistics_ = tunnel::statistic::NewProcessManager();
  state_ = std::make_shared<tunnel::State>();
  tunnel_ = tunnel::road::New(statistics_, state_);
  constant::EngineServices services;
  services.statistics = statistics_;
  services.tunnel = tunnel_;
  tunnel::RouteWith(services, state_);
  tunnel::statistic::TrackInnerWith(services, statistics_);
  // Through the inner listener once the executor gave it the tunnel;
  // before that the request dials directly.
  services.hand_off = [](std::string_view address, std::string_view proxy) {
    // The inner tunnel is looked up on each call, so one set after construction is still found.
    return listener::inner::HandleTcp(listener::inner::Tunnel(), address, proxy);
  };
  // The callback holds its own shared pointer to the statistics, so it does not depend on this
  // Engine object staying alive.
  services.close_connections = [statistics = statistics_](const std::set<std::string>& names) {
    tunnel::statistic::CloseConnectionsThrough(*statistics, names);
  };
  services.download_geo_file = &config::DownloadGeoFile;
  services.url_tested = &channel::PushDelay;
  services.provider_loaded = &channel::PushProviderLoaded;
  services.new_proxied_resolver = [](const std::vector<std::string>& servers, constant::ProxyAdapterPtr via,
                                     bool ipv6) -> Result<std::shared_ptr<component::resolver::Resolver>> {
    auto ns = config::parseNameServer(servers, false, false);
    if (!ns) return Fail(ns.error());
    // Tag the servers before the list is moved into the configuration; with two servers, both get
    // the same adapter.
    for (dns::NameServer& n : *ns) n.ProxyAdapter = via;
    dns::Config cfg;
    cfg.Main = std::move(*ns);
    cfg.IPv6 = ipv6;
    return std::shared_ptr<component::resolver::Resolver>(dns::NewResolver(cfg));
  };
  services.system_resolver = dns::NewEngineSystemResolver();
  services.geo_data = rules::common::EngineGeoData();
  services.make_rule_set = rules::provider::RuleSetMaker(services.provider_tunnel);
  // The record is moved away here, so every field must be set above this line.
  constant::PublishServices(std::move(services));
  // The channel's writer takes each record as it comes and encodes it on
  // its own thread.
  statistics_->SetNewConnectionRecorder(&channel::PushRequest);
}

// The holder is reached through a global accessor, not a member, so setup code calling that
// accessor works on the same settings.
component::settings::EngineSettings& Engine::Settings() const { return component::settings::Engine(); }

void Engine::Stop() {
  listener::ShutdownListeners();
  listener::inner::Close();
  executor::Shutdown();
  // Last, because draining connections still needs the workers.
  Runtime::Shutdown();
}

}  // namespace harlix::hub::engine
