/*
 * Turns a parsed listener entry into the settings record of the TUIC server and runs that server
 * for the entry. The same conversion serves both starting the server and writing the entry out as
 * JSON, so an option that is not copied there is lost in both. Listen must succeed before there is
 * a server to report addresses or to close.
 */
#include "Harlix/listener/tuic/inbound.h"

#include <nlohmann/json.hpp>

#include "Harlix/log/log.h"

namespace harlix::listener::inbound {

namespace {

tuic::TuicServer ServerOf(const TuicOption& o, std::string listen) {
  tuic::TuicServer s;
  s.enable = true;
  s.listen = std::move(listen);
  s.token = o.token;
  s.users = o.users;
  s.certificate = o.certificate;
  s.private_key = o.private_key;
  s.client_auth_type = o.client_auth_type;
  s.client_auth_cert = o.client_auth_cert;
  s.ech_key = o.ech_key;
  s.congestion_controller = o.congestion_controller;
  s.max_idle_time = o.max_idle_time;
  s.authentication_timeout = o.authentication_timeout;
  s.alpn = o.alpn;
  s.max_udp_relay_packet_size = o.max_udp_relay_packet_size;
  s.cwnd = o.cwnd;
  s.mux_option = o.mux_option;
  return s;
}

}  // namespace

void TuicOption::AddFields(nlohmann::ordered_json& j) const {
  // The server record's form, without its switch and address.
  auto all = nlohmann::ordered_json::parse(tuic::ConfigJSON(ServerOf(*this, "")));
  for (auto it = all.begin(); it != all.end(); ++it) {
    // These three keys are not options of the entry: the conversion fills in the first two itself
    // and leaves the third at 0.
    if (it.key() != "enable" && it.key() != "listen" && it.key() != "max-datagram-frame-size") j[it.key()] = it.value();
  }
}

Result<std::shared_ptr<Tuic>> Tuic::New(TuicOption option) { return NewEntry<Tuic>(std::move(option)); }

Tuic::~Tuic() { Close(); }

std::string Tuic::Address() const {
  if (!l_) return "";
  std::string out;
  for (const auto& a : l_->AddrList()) out += (out.empty() ? "" : ",") + a;
  return out;
}

Error Tuic::Listen(std::shared_ptr<constant::Tunnel> tunnel) {
  auto l = tuic::Listener::New(ServerOf(option_, base_.RawAddress()), std::move(tunnel), option_.base.Additions());
  if (!l) return l.error();
  // Reached only after a successful start, so a failed one leaves l_ as it was.
  l_ = std::move(*l);
  log::Infoln("Tuic[%s] proxy listening at: %s", base_.name, Address());
  return {};
}

// Succeeds without a server; l_ is kept, so the destructor calls the server's Close again.
Error Tuic::Close() {
  if (!l_) return {};
  return l_->Close();
}

}  // namespace harlix::listener::inbound
