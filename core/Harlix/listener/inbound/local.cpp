/*
 * Runs an HTTP, SOCKS or mixed proxy entry. New fixes the options; Listen turns them into one
 * settings record per address and opens a TCP listener from it, with a UDP relay beside it when
 * udp is set. The opened listeners collect in tcp_ and udp_; Address builds its text from the
 * first, and Close empties both.
 */
#include "Harlix/listener/inbound/local.h"

#include <nlohmann/json.hpp>

#include "Harlix/listener/http/server.h"
#include "Harlix/listener/mixed/mixed.h"
#include "Harlix/listener/socks/socks.h"
#include "Harlix/log/log.h"

namespace harlix::listener::inbound {

void LocalOption::AddFields(nlohmann::ordered_json& j) const {
  // These keys are what Equal sees of the entry's own settings: a field missing here could change
  // without two records differing.
  AddUsers(j, users);
  j["udp"] = udp;
  j["certificate"] = certificate;
  j["private-key"] = private_key;
  j["client-auth-type"] = client_auth_type;
  j["client-auth-cert"] = client_auth_cert;
  j["ech-key"] = ech_key;
  const auto limit = [](const config::RealityLimitFallback& l) {
    return nlohmann::ordered_json{{"after-bytes", l.after_bytes},
                                  {"bytes-per-sec", l.bytes_per_sec},
                                  {"burst-bytes-per-sec", l.burst_bytes_per_sec}};
  };
  const config::RealityConfig& r = reality_config;
  j["reality-config"] = {{"dest", r.dest},
                         {"private-key", r.private_key},
                         {"short-id", r.short_id},
                         {"server-names", r.server_names},
                         {"max-time-difference", r.max_time_difference},
                         {"proxy", r.proxy},
                         {"limit-fallback-upload", limit(r.limit_fallback_upload)},
                         {"limit-fallback-download", limit(r.limit_fallback_download)}};
}

Result<std::shared_ptr<LocalServer>> LocalServer::New(LocalKind kind, LocalOption option) {
  // Cleared before the record is stored, so Config() shows it off as well and Listen need not ask
  // for the kind before opening a relay.
  if (kind == LocalKind::kHTTP) option.udp = false;
  return NewEntry<LocalServer>(std::move(option), kind);
}

// Stops listeners the owner left open; after an earlier Close both lists are already empty.
LocalServer::~LocalServer() { Close(); }

std::string LocalServer::Address() const {
  std::string out;
  for (const auto& l : tcp_) out += (out.empty() ? "" : ",") + l->Address();
  return out;
}

Error LocalServer::Listen(std::shared_ptr<constant::Tunnel> tunnel) {
  for (const auto& addr : base_.Addresses()) {
    config::AuthServer cfg;
    cfg.enable = true;
    cfg.listen = addr;
    cfg.auth_store = GetAuthStore(option_.users);
    cfg.certificate = option_.certificate;
    cfg.private_key = option_.private_key;
    cfg.client_auth_type = option_.client_auth_type;
    cfg.client_auth_cert = option_.client_auth_cert;
    cfg.ech_key = option_.ech_key;
    cfg.reality_config = option_.reality_config;
    // The TCP side is given this first and the relay then moves from it, so the relay must stay
    // its last use in each round.
    auto additions = option_.base.Additions();
    auto l = kind_ == LocalKind::kHTTP    ? http::NewWithConfig(cfg, tunnel, additions)
             : kind_ == LocalKind::kSocks ? socks::NewWithConfig(cfg, tunnel, additions)
                                          : mixed::NewWithConfig(cfg, tunnel, additions);
    if (!l) return l.error();
    // The relay takes the TCP side's bound address, so a port the system
    // picked is the same for both.
    const std::string bound = (*l)->Address();
    // Stored before the relay is tried, so that Close also reaches this listener when NewUDP
    // fails.
    tcp_.push_back(std::move(*l));
    if (option_.udp) {
      auto u = socks::NewUDP(bound, tunnel, std::move(additions));
      if (!u) return u.error();
      udp_.push_back(std::move(*u));
    }
  }
  const char* word = kind_ == LocalKind::kHTTP ? "HTTP" : kind_ == LocalKind::kSocks ? "SOCKS" : "Mixed(http+socks)";
  // Address() gives the bound ports, so the line shows the real number where "ip:0" was asked for.
  log::Infoln("%s[%s] proxy listening at: %s", word, base_.name, Address());
  return {};
}

Error LocalServer::Close() { return CloseListeners(tcp_, udp_); }

}  // namespace harlix::listener::inbound
