// What the listener tests share: a running tunnel that sends everything
// DIRECT, the LAN lists open, and listeners of each kind on 127.0.0.1.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Harlix/adapter/inbound/lan.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/listener/auth/auth.h"
#include "Harlix/listener/http/server.h"
#include "Harlix/listener/mixed/mixed.h"
#include "Harlix/listener/socks/socks.h"
#include "Harlix/tunnel/road/road_testing.h"
#include "Harlix/tunnel/road/tunnel.h"

namespace harlix::e2e {

enum class Kind { kHTTP, kSOCKS, kMixed };

inline const char* KindName(Kind k) { return k == Kind::kHTTP ? "http" : k == Kind::kSOCKS ? "socks" : "mixed"; }

// The listeners of one test; closed and waited for at its end.
class Listeners {
 public:
  Listeners() {
    tunnel::road::testing::ResetTunnel();
    tunnel::road::DefaultState().UpdateRules({tunnel::road::testing::Rule("MATCH", "", "DIRECT")}, {}, {});
    component::settings::Engine().SetAllowedIPs({*netip::Prefix::Parse("0.0.0.0/0"), *netip::Prefix::Parse("::/0")});
  }
  ~Listeners() {
    for (auto& l : tcp_) {
      l->Close();
      l->WaitBlocking();
    }
    for (auto& u : udp_) {
      u->Close();
      u->WaitBlocking();
    }
    component::settings::Engine().SetAllowedIPs({});
    component::settings::Engine().SetSkipAuthPrefixes({});
    tunnel::road::testing::ResetTunnel();
  }

  // A listener of `kind` on a free port of 127.0.0.1 with `store` (null:
  // the global store) and `additions` (none: a default listener).
  listener::server::Listener& Start(Kind kind, listener::auth::AuthStorePtr store = nullptr,
                                    adapter::inbound::Additions additions = {}) {
    listener::config::AuthServer cfg;
    cfg.enable = true;
    cfg.listen = "127.0.0.1:0";
    cfg.auth_store = store;
    auto t = tunnel::road::Default();
    auto l = kind == Kind::kHTTP    ? listener::http::NewWithConfig(cfg, t, std::move(additions))
             : kind == Kind::kSOCKS ? listener::socks::NewWithConfig(cfg, t, std::move(additions))
                                    : listener::mixed::NewWithConfig(cfg, t, std::move(additions));
    if (!l) throw std::runtime_error(l.error().Text());
    tcp_.push_back(std::move(*l));
    return *tcp_.back();
  }
  // A listener of `kind` with the settings `cfg` (its address defaults to
  // a free port of 127.0.0.1), or the error that refused it.
  Result<listener::server::Listener*> TryStart(Kind kind, listener::config::AuthServer cfg) {
    cfg.enable = true;
    if (cfg.listen.empty()) cfg.listen = "127.0.0.1:0";
    auto t = tunnel::road::Default();
    auto l = kind == Kind::kHTTP    ? listener::http::NewWithConfig(cfg, t, {})
             : kind == Kind::kSOCKS ? listener::socks::NewWithConfig(cfg, t, {})
                                    : listener::mixed::NewWithConfig(cfg, t, {});
    if (!l) return Fail(l.error());
    tcp_.push_back(std::move(*l));
    return tcp_.back().get();
  }
  // The SOCKS5 UDP relay beside `tcp`.
  listener::udpserver::Server& StartUDP(const listener::server::Listener& tcp) {
    auto u = listener::socks::NewUDP(tcp.Address(), tunnel::road::Default());
    if (!u) throw std::runtime_error(u.error().Text());
    udp_.push_back(std::move(*u));
    return *udp_.back();
  }

 private:
  std::vector<std::unique_ptr<listener::server::Listener>> tcp_;
  std::vector<std::unique_ptr<listener::udpserver::Server>> udp_;
};

inline std::uint16_t PortOf(const std::string& hostport) { return netip::AddrPort::Parse(hostport)->port(); }

}  // namespace harlix::e2e
