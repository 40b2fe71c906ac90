/*
 * Holds the single running TUN listener together with the settings last applied. Recreating and
 * stopping hold one mutex from start to end, so they cannot overlap. Reading the settings takes at
 * most the second, briefly held mutex and so does not wait for a recreation.
 */
#include "Harlix/listener/sing_tun/manager.h"

#include <mutex>

#include "Harlix/common/atomic/shared_value.h"
#include "Harlix/listener/sing_tun/tun.h"
#include "Harlix/log/log.h"

namespace harlix::listener::sing_tun {
namespace {

struct Slot {
  std::mutex mu;  // held for a whole recreation
  common::atomic::SharedSlot<Listener> running;
  std::mutex last_mu;
  config::Tun last;
};

Slot& slot() {
  static Slot* s = new Slot();  // a TUN may still be closed by the shut-down after statics go
  return *s;
}

}  // namespace

void ReCreateTun(config::Tun tun, std::shared_ptr<constant::Tunnel> tunnel) {
  // Sorting comes before the comparison, and the sorted form is what gets remembered, so both
  // sides of Equal have been through the same ordering.
  tun.Sort();
  Slot& s = slot();
  std::lock_guard lk(s.mu);
  auto remember = [&s](const config::Tun& t) {
    std::lock_guard last_lk(s.last_mu);
    s.last = t;
  };
  auto running = s.running.load();
  config::Tun last;
  {
    std::lock_guard last_lk(s.last_mu);
    last = s.last;
  }
  if (running && tun.Equal(last)) {
    running->OnReload();
    return remember(tun);
  }
  if (running) {
    // The old listener is closed before its successor is made, so if creation then fails no TUN is
    // left running.
    running->Close();
    s.running.store(nullptr);
  }
  if (!tun.Enable) return remember(tun);
  auto l = Listener::New(std::move(tunnel), {}, tun);
  if (!l) {
    log::Errorln("Start TUN listening error: %s", l.error().Text());
    tun.Enable = false;
    return remember(tun);
  }
  log::Infoln("[TUN] Tun adapter listening at: %s", (*l)->Address());
  s.running.store(std::shared_ptr<Listener>(std::move(*l)));
  remember(tun);
}

config::Tun GetTunConf() {
  Slot& s = slot();
  if (auto running = s.running.load()) return running->Config();
  std::lock_guard lk(s.last_mu);
  return s.last;
}

void StopTun() {
  Slot& s = slot();
  std::lock_guard lk(s.mu);
  if (auto running = s.running.exchange(nullptr)) running->Close();
}

}  // namespace harlix::listener::sing_tun
