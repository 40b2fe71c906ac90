/*
 * Adapts a configured entry to the VLESS server. One helper turns the entry's options into the
 * server's settings record, which is used both to print the entry as JSON and to start the
 * listener. There is a listener to report or close only after Listen has succeeded.
 */
#include "Harlix/listener/vless/inbound.h"

#include <nlohmann/json.hpp>

#include "Harlix/log/log.h"

namespace harlix::listener::inbound {

namespace {

// Leaves enable and listen at their defaults; Listen sets them on its own copy, and AddFields
// reads neither.
vless::VlessServer ServerRecord(const VlessOption& o) {
  vless::VlessServer s;
  s.users = o.users;
  s.decryption = o.decryption;
  s.transport = o.transport;
  s.mux_option = o.mux_option;
  return s;
}

}  // namespace

void VlessOption::AddFields(nlohmann::ordered_json& j) const {
  // The nested records as the server's settings text writes them.
  const auto server = nlohmann::ordered_json::parse(vless::ConfigJSON(ServerRecord(*this)));
  j["users"] = server["Users"];
  j["decryption"] = decryption;
  streamserver::AddTransportFields(j, transport);
  j["mux-option"] = server["MuxOption"];
}

Result<std::shared_ptr<Vless>> Vless::New(VlessOption option) { return NewEntry<Vless>(std::move(option)); }

Vless::~Vless() { Close(); }

std::string Vless::Address() const { return l_ ? streamserver::JoinAddrs(l_->AddrList()) : ""; }

Error Vless::Listen(std::shared_ptr<constant::Tunnel> tunnel) {
  vless::VlessServer s = ServerRecord(option_);
  s.enable = true;
  s.listen = base_.RawAddress();
  auto l = vless::Listener::New(std::move(s), std::move(tunnel), option_.base.Additions());
  if (!l) return l.error();
  l_ = std::move(*l);
  log::Infoln("Vless[%s] proxy listening at: %s", base_.name, Address());
  return {};
}

Error Vless::Close() {
  // Before a successful Listen there is nothing to close, and the destructor can still call this.
  if (!l_) return {};
  return l_->Close();
}

}  // namespace harlix::listener::inbound
