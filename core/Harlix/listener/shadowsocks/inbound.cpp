/*
 * Runs one Shadowsocks server for a configured entry and renders the entry's options as JSON.
 * Listen copies the options into a server record, starts the server from it and keeps it in l_.
 * Until that succeeds, Address is empty and Close does nothing.
 */
#include "Harlix/listener/shadowsocks/inbound.h"

#include <nlohmann/json.hpp>

#include "Harlix/log/log.h"

namespace harlix::listener::inbound {

void ShadowSocksOption::AddFields(nlohmann::ordered_json& j) const {
  j["password"] = password;
  j["cipher"] = cipher;
  j["udp"] = udp;
  // A scratch record with only the nested options set, so that ConfigJSON decides their inner key
  // names; its other fields are not read back.
  shadowsocks::ShadowsocksServer s;
  s.mux_option = mux_option;
  s.shadow_tls = shadow_tls;
  s.kcp_tun = kcp_tun;
  // The nested records as the server's settings text writes them.
  const auto server = nlohmann::ordered_json::parse(shadowsocks::ConfigJSON(s));
  j["mux-option"] = server["MuxOption"];
  j["shadow-tls"] = server["ShadowTLS"];
  j["kcp-tun"] = server["KcpTun"];
}

Result<std::shared_ptr<ShadowSocks>> ShadowSocks::New(ShadowSocksOption option) {
  return NewEntry<ShadowSocks>(std::move(option));
}

ShadowSocks::~ShadowSocks() { Close(); }

std::string ShadowSocks::Address() const {
  if (!l_) return "";
  std::string out;
  // With udp on and no KCP, one configured address appears twice: once for its TCP listener, once
  // for its UDP one.
  for (const auto& a : l_->AddrList()) out += (out.empty() ? "" : ",") + a;
  return out;
}

Error ShadowSocks::Listen(std::shared_ptr<constant::Tunnel> tunnel) {
  shadowsocks::ShadowsocksServer s;
  s.enable = true;
  s.listen = base_.RawAddress();
  s.password = option_.password;
  s.cipher = option_.cipher;
  s.udp = option_.udp;
  s.mux_option = option_.mux_option;
  s.shadow_tls = option_.shadow_tls;
  s.kcp_tun = option_.kcp_tun;
  auto l = shadowsocks::Listener::New(std::move(s), std::move(tunnel), option_.base.Additions());
  if (!l) return l.error();
  l_ = std::move(*l);
  log::Infoln("ShadowSocks[%s] proxy listening at: %s", base_.name, Address());
  return {};
}

Error ShadowSocks::Close() {
  if (!l_) return {};
  // l_ stays set, so a later Close, such as the destructor's, reaches the server again.
  Error e = l_->Close();
  return e;
}

}  // namespace harlix::listener::inbound
