/*
 * Connects a configured entry with the VMess server: its options become the server's settings
 * record, which feeds both the JSON form of the entry and the start of the listener. Until Listen
 * succeeds no listener is held, so the address text is empty and closing does nothing.
 */
#include "Harlix/listener/vmess/inbound.h"

#include <nlohmann/json.hpp>

#include "Harlix/log/log.h"

namespace harlix::listener::inbound {

namespace {

vmess::VmessServer ServerRecord(const VmessOption& o) {
  vmess::VmessServer s;
  s.users = o.users;
  s.transport = o.transport;
  s.mux_option = o.mux_option;
  return s;
}

}  // namespace

void VmessOption::AddFields(nlohmann::ordered_json& j) const {
  // The nested records as the server's settings text writes them.
  const auto server = nlohmann::ordered_json::parse(vmess::ConfigJSON(ServerRecord(*this)));
  // Read under the server's capitalised key and stored under the entry's own; the transport is
  // written straight from the option instead.
  j["users"] = server["Users"];
  streamserver::AddTransportFields(j, transport);
  j["mux-option"] = server["MuxOption"];
}

Result<std::shared_ptr<Vmess>> Vmess::New(VmessOption option) { return NewEntry<Vmess>(std::move(option)); }

Vmess::~Vmess() { Close(); }

std::string Vmess::Address() const { return l_ ? streamserver::JoinAddrs(l_->AddrList()) : ""; }

Error Vmess::Listen(std::shared_ptr<constant::Tunnel> tunnel) {
  vmess::VmessServer s = ServerRecord(option_);
  s.enable = true;
  s.listen = base_.RawAddress();
  auto l = vmess::Listener::New(std::move(s), std::move(tunnel), option_.base.Additions());
  if (!l) return l.error();
  l_ = std::move(*l);
  log::Infoln("Vmess[%s] proxy listening at: %s", base_.name, Address());
  return {};
}

Error Vmess::Close() {
  if (!l_) return {};
  return l_->Close();
}

}  // namespace harlix::listener::inbound
