/*
 * Keeps at most one process-wide Shadowsocks server and replaces it when the record parsed from
 * its settings changes. Each entry point holds g_mu throughout, so a restart can't interleave with
 * a stop or a config read.
 */
#include "Harlix/listener/shadowsocks/manager.h"

#include <mutex>

#include "Harlix/listener/shadowsocks/server.h"
#include "Harlix/log/log.h"

namespace harlix::listener::shadowsocks {
namespace {

std::mutex g_mu;
std::unique_ptr<Listener> g_server;

}  // namespace

void ReCreateShadowSocks(const std::string& settings, std::shared_ptr<constant::Tunnel> tunnel) {
  std::lock_guard lock(g_mu);
  ShadowsocksServer record;
  if (auto parsed = ParseSSURL(settings)) {
    record.enable = !settings.empty();
    record.listen = std::get<0>(*parsed);
    record.cipher = std::get<1>(*parsed);
    record.password = std::get<2>(*parsed);
    record.udp = true;
  }
  if (g_server) {
    // Parsed records are compared, not the raw text: settings differing only in a path after the
    // host keep the server.
    if (g_server->Config() == ConfigJSON(record)) return;
    // The old server closes first because the new one may bind the same address; if that start
    // fails, none is left running.
    g_server->Close();
    g_server.reset();
  }
  if (!record.enable) return;
  auto l = Listener::New(record, std::move(tunnel));
  if (!l) {
    log::Errorln("Start ShadowSocks server error: %s", l.error().Text());
    return;
  }
  g_server = std::move(*l);
  for (const auto& a : g_server->AddrList()) log::Infoln("ShadowSocks proxy listening at: %s", a);
}

std::string ShadowSocksConfig() {
  std::lock_guard lock(g_mu);
  return g_server ? g_server->Config() : "";
}

void StopShadowSocks() {
  std::lock_guard lock(g_mu);
  if (g_server) g_server->Close();
  g_server.reset();
}

}  // namespace harlix::listener::shadowsocks
