/*
 * Copies a listener entry's options into a server record that serves two ends: Listen starts the
 * listener from it, and AddFields renders it as JSON to add the same keys to the entry. Until
 * Listen succeeds, Address is empty and Close does nothing.
 */
#include "Harlix/listener/sing_hysteria2/inbound.h"

#include <nlohmann/json.hpp>

#include "Harlix/log/log.h"

namespace harlix::listener::inbound {

namespace {

// The server record of an entry, without its listen addresses.
sing_hysteria2::Hysteria2Server FromOption(const Hysteria2Option& o) {
  // enable and listen keep their defaults here; Record sets them afterwards. A new option must be
  // copied here too, or it reaches neither the listener nor the JSON.
  sing_hysteria2::Hysteria2Server s;
  s.users = o.users;
  s.obfs = o.obfs;
  s.obfs_password = o.obfs_password;
  s.certificate = o.certificate;
  s.private_key = o.private_key;
  s.client_auth_type = o.client_auth_type;
  s.client_auth_cert = o.client_auth_cert;
  s.ech_key = o.ech_key;
  s.max_idle_time = o.max_idle_time;
  s.alpn = o.alpn;
  s.up = o.up;
  s.down = o.down;
  s.ignore_client_bandwidth = o.ignore_client_bandwidth;
  s.masquerade = o.masquerade;
  s.cwnd = o.cwnd;
  s.udp_mtu = o.udp_mtu;
  s.mux_option = o.mux_option;
  s.initial_stream_receive_window = o.initial_stream_receive_window;
  s.max_stream_receive_window = o.max_stream_receive_window;
  s.initial_connection_receive_window = o.initial_connection_receive_window;
  s.max_connection_receive_window = o.max_connection_receive_window;
  return s;
}

}  // namespace

void Hysteria2Option::AddFields(nlohmann::ordered_json& j) const {
  auto record = nlohmann::ordered_json::parse(sing_hysteria2::ConfigJSON(FromOption(*this)));
  for (auto& [k, v] : record.items()) {
    // FromOption never sets these two, so their defaults must not land in j.
    if (k != "enable" && k != "listen") j[k] = v;
  }
}

Result<std::shared_ptr<Hysteria2>> Hysteria2::New(Hysteria2Option option) {
  return NewEntry<Hysteria2>(std::move(option));
}

// l_ closes itself again when it is destroyed, so Listener::Close has to bear a second call.
Hysteria2::~Hysteria2() { Close(); }

std::string Hysteria2::Address() const {
  if (!l_) return "";
  std::string out;
  for (const auto& a : l_->AddrList()) out += (out.empty() ? "" : ",") + a;
  return out;
}

sing_hysteria2::Hysteria2Server Hysteria2::Record() const {
  auto s = FromOption(option_);
  s.enable = true;
  // Listener::New splits this string at commas and opens one server per address.
  s.listen = base_.RawAddress();
  return s;
}

Error Hysteria2::Listen(std::shared_ptr<constant::Tunnel> tunnel) {
  auto l = sing_hysteria2::Listener::New(Record(), std::move(tunnel), option_.base.Additions());
  if (!l) return l.error();
  l_ = std::move(*l);
  log::Infoln("Hysteria2[%s] proxy listening at: %s", base_.name, Address());
  return {};
}

Error Hysteria2::Close() {
  if (!l_) return {};
  return l_->Close();
}

}  // namespace harlix::listener::inbound
