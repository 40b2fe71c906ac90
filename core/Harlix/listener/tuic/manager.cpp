/*
 * Holds one process-wide TUIC server and replaces it when the settings change. A single mutex
 * covers the server and both remembered records, so a reader waits while a replacement is in
 * progress.
 */
#include "Harlix/listener/tuic/manager.h"

#include <mutex>

#include "Harlix/log/log.h"

namespace harlix::listener::tuic {
namespace {

std::mutex g_mu;
std::unique_ptr<Listener> g_server;
TuicServer g_running;
TuicServer g_last;

}  // namespace

void ReCreateTuic(const TuicServer& settings, std::shared_ptr<constant::Tunnel> tunnel) {
  std::lock_guard lock(g_mu);
  g_last = settings;
  if (g_server) {
    // A failed start leaves g_server empty, so sending the same record again makes another
    // attempt.
    if (g_server->Config() == ConfigJSON(settings)) return;
    // Closed before the new server binds, since both may use the same address.
    g_server->Close();
    g_server.reset();
    g_running = {};
  }
  if (!settings.enable) return;
  auto l = Listener::New(settings, std::move(tunnel));
  if (!l) {
    log::Errorln("Start Tuic server error: %s", l.error().Text());
    return;
  }
  g_server = std::move(*l);
  g_running = settings;
  for (const auto& a : g_server->AddrList()) log::Infoln("Tuic proxy listening at: %s", a);
}

TuicServer GetTuicConf() {
  std::lock_guard lock(g_mu);
  return g_server ? g_running : TuicServer{};
}

TuicServer LastTuicConf() {
  std::lock_guard lock(g_mu);
  return g_last;
}

void StopTuic() {
  std::lock_guard lock(g_mu);
  if (g_server) g_server->Close();
  g_server.reset();
  g_running = {};
}

}  // namespace harlix::listener::tuic
