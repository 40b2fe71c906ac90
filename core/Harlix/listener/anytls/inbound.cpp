/*
 * Runs one AnyTLS listener entry by copying its options into the server's settings in Listen, then
 * keeping the started server for Address and Close.
 */
#include "Harlix/listener/anytls/inbound.h"

#include <nlohmann/json.hpp>

#include "Harlix/log/log.h"

namespace harlix::listener::inbound {

void AnyTLSOption::AddFields(nlohmann::ordered_json& j) const {
  j["users"] = users;
  j["certificate"] = certificate;
  j["private-key"] = private_key;
  j["client-auth-type"] = client_auth_type;
  j["client-auth-cert"] = client_auth_cert;
  j["ech-key"] = ech_key;
  j["padding-scheme"] = padding_scheme;
}

Result<std::shared_ptr<AnyTLS>> AnyTLS::New(AnyTLSOption option) { return NewEntry<AnyTLS>(std::move(option)); }

AnyTLS::~AnyTLS() { Close(); }

std::string AnyTLS::Address() const {
  if (!l_) return "";
  std::string out;
  // The comma goes before every address but the first, so two addresses a and b give "a,b".
  for (const auto& a : l_->AddrList()) out += (out.empty() ? "" : ",") + a;
  return out;
}

Error AnyTLS::Listen(std::shared_ptr<constant::Tunnel> tunnel) {
  anytls::AnyTLSServer s;
  s.enable = true;
  s.listen = base_.RawAddress();
  s.users = option_.users;
  s.certificate = option_.certificate;
  s.private_key = option_.private_key;
  s.client_auth_type = option_.client_auth_type;
  s.client_auth_cert = option_.client_auth_cert;
  s.ech_key = option_.ech_key;
  s.padding_scheme = option_.padding_scheme;
  auto l = anytls::Listener::New(std::move(s), std::move(tunnel), option_.base.Additions());
  // A failed start returns before `l_` is assigned, so the entry does not hold a half-started
  // server.
  if (!l) return l.error();
  l_ = std::move(*l);
  log::Infoln("AnyTLS[%s] proxy listening at: %s", base_.name, Address());
  return {};
}

Error AnyTLS::Close() {
  // Closing an entry that never started is a success, which also lets the destructor call this
  // unconditionally.
  if (!l_) return {};
  return l_->Close();
}

}  // namespace harlix::listener::inbound
