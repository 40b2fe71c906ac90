/*
 * Runs a Trojan server for one `listeners` entry and writes the entry's options as JSON, leaving
 * the protocol to trojan::Listener. Until Listen succeeds there is no server, so Address is empty
 * and Close does nothing.
 */
#include "Harlix/listener/trojan/inbound.h"

#include <nlohmann/json.hpp>

#include "Harlix/log/log.h"

namespace harlix::listener::inbound {

// Goes through a temporary server config so that users and nested records have the same shape in
// both outputs; renaming a key in ConfigJSON breaks the lookups here.
void TrojanOption::AddFields(nlohmann::ordered_json& j) const {
  trojan::TrojanServer s;
  s.users = users;
  s.transport = transport;
  s.mux_option = mux_option;
  s.trojan_ss_option = ss_option;
  // The nested records as the server's settings text writes them.
  const auto server = nlohmann::ordered_json::parse(trojan::ConfigJSON(s));
  j["users"] = server["Users"];
  streamserver::AddTransportFields(j, transport);
  j["mux-option"] = server["MuxOption"];
  j["ss-option"] = server["TrojanSSOption"];
}

Result<std::shared_ptr<Trojan>> Trojan::New(TrojanOption option) { return NewEntry<Trojan>(std::move(option)); }

Trojan::~Trojan() { Close(); }

std::string Trojan::Address() const { return l_ ? streamserver::JoinAddrs(l_->AddrList()) : ""; }

Error Trojan::Listen(std::shared_ptr<constant::Tunnel> tunnel) {
  trojan::TrojanServer s;
  s.enable = true;
  s.listen = base_.RawAddress();
  s.users = option_.users;
  s.transport = option_.transport;
  s.mux_option = option_.mux_option;
  s.trojan_ss_option = option_.ss_option;
  auto l = trojan::Listener::New(std::move(s), std::move(tunnel), option_.base.Additions());
  if (!l) return l.error();
  // Stored before logging, because Address reads the bound addresses from it.
  l_ = std::move(*l);
  log::Infoln("Trojan[%s] proxy listening at: %s", base_.name, Address());
  return {};
}

Error Trojan::Close() {
  if (!l_) return {};
  return l_->Close();
}

}  // namespace harlix::listener::inbound
