#include "Harlix/listener/vmess/manager.h"

#include <mutex>

#include "Harlix/listener/shadowsocks/server.h"
#include "Harlix/listener/vmess/server.h"
#include "Harlix/log/log.h"

namespace harlix::listener::vmess {
namespace {

std::mutex g_mu;
std::unique_ptr<Listener> g_server;

}  // namespace

void ReCreateVmess(const std::string& settings, std::shared_ptr<constant::Tunnel> tunnel) {
  std::lock_guard lock(g_mu);
  VmessServer record;
  // The same URL form as the Shadowsocks slot: host part, user, password.
  if (auto parsed = shadowsocks::ParseSSURL(settings)) {
    record.enable = !settings.empty();
    record.listen = std::get<0>(*parsed);
    // Alter id 1: the AEAD authentication, and the legacy MD5 one for the
    // clients that still send it (alterId above 0).
    record.users.push_back({std::get<1>(*parsed), std::get<2>(*parsed), 1});
  }
  if (g_server) {
    if (g_server->Config() == ConfigJSON(record)) return;
    g_server->Close();
    g_server.reset();
  }
  if (!record.enable) return;
  auto l = Listener::New(record, std::move(tunnel));
  if (!l) {
    log::Errorln("Start Vmess server error: %s", l.error().Text());
    return;
  }
  g_server = std::move(*l);
  for (const auto& a : g_server->AddrList()) log::Infoln("Vmess proxy listening at: %s", a);
}

std::string VmessConfig() {
  std::lock_guard lock(g_mu);
  return g_server ? g_server->Config() : "";
}

void StopVmess() {
  std::lock_guard lock(g_mu);
  if (g_server) g_server->Close();
  g_server.reset();
}

}  // namespace harlix::listener::vmess
