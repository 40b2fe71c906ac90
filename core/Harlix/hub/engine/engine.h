// The engine as one object, made once by the program (and by tests that run
// the whole control plane): it wires the packages to each other in one fixed
// order when it is made, instead of static initialisers whose order depends
// on linking, and hands out the settings holder the components read.
#pragma once

#include <memory>

#include "Harlix/component/settings/settings.h"
#include "Harlix/constant/tunnel.h"
#include "Harlix/tunnel/state.h"
#include "Harlix/tunnel/statistic/manager.h"

namespace harlix::hub::engine {

class Engine {
 public:
  // In this order: failed tasks are logged; the engine's connection
  // statistics, its tunnel state and its tunnel are made; the engine's services record is put
  // in force (the control plane reaches the statistics and the tunnel
  // through it, the dialers beneath the tunnel find live proxies by
  // name and have their inner connections counted, the engine's own HTTP
  // requests enter the tunnel through the inner listener, a refreshed
  // provider closes the connections through its proxies, missing geo files
  // are fetched with the engine's own requests, the command channel hears of
  // delay tests and provider loads); names resolve through the system
  // resolver; the command channel hears of new connections.
  Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The holder of the settings snapshot that every component reads.
  component::settings::EngineSettings& Settings() const;

  // The engine's connection statistics: every connection of its tunnel and
  // every inner connection joins it; the command channel's new-connection
  // records come from it.
  const tunnel::statistic::ManagerPtr& Statistics() const { return statistics_; }
  // The live sets and status the engine's tunnel routes by.
  const tunnel::StatePtr& TunnelState() const { return state_; }
  // The tunnel the engine's listeners hand their connections to.
  const std::shared_ptr<constant::Tunnel>& Tunnel() const { return tunnel_; }

  // Ends the engine's work once the command channel has ended: the
  // listeners close and the connections they accepted are drained, the
  // inner listener takes no more connections, the fake-IP pool is stored,
  // and the runtime's workers stop and are joined.
  // Tasks still waiting then are abandoned.
  void Stop();

 private:
  tunnel::statistic::ManagerPtr statistics_;
  tunnel::StatePtr state_;
  std::shared_ptr<constant::Tunnel> tunnel_;
};

}  // namespace harlix::hub::engine
