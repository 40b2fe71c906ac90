/*
 * Turns the text options of an entry into the parsed Base and works out what follows from them.
 * NewBase runs first; the Base it returns then yields the addresses that entries such as
 * LocalServer loop over to open their listeners. Separately, an option record writes itself as
 * JSON, the common keys before those of AddFields, and two records are compared through that text.
 */
#include "Harlix/listener/inbound/base.h"

#include <nlohmann/json.hpp>

namespace harlix::listener::inbound {

adapter::inbound::Additions BaseOption::Additions() const {
  return {adapter::inbound::WithInName(name), adapter::inbound::WithSpecialRules(rule),
          adapter::inbound::WithSpecialProxy(proxy)};
}

bool OptionRecord::Equal(const constant::InboundConfig& other) const {
  auto o = dynamic_cast<const OptionRecord*>(&other);
  // A config that is not an OptionRecord gives null here and counts as different.
  return o && o->ToJSON() == ToJSON();
}

std::string OptionRecord::ToJSON() const {
  nlohmann::ordered_json j;
  j["name"] = base.name;
  j["listen"] = base.listen;
  j["port"] = base.port;
  j["rule"] = base.rule;
  j["proxy"] = base.proxy;
  AddFields(j);
  return j.dump();
}

auth::AuthStorePtr GetAuthStore(const AuthUsers& users) {
  if (!users) return auth::Default();
  if (users->empty()) return auth::Nil();
  std::vector<component::auth::AuthUser> list;
  for (const auto& u : *users) list.push_back({u.username, u.password});
  return auth::NewAuthStore(component::auth::NewAuthenticator(list));
}

void AddUsers(nlohmann::ordered_json& j, const AuthUsers& users) {
  if (!users) {
    // null for an absent list and [] for an empty one keep the two apart in Equal, as GetAuthStore
    // treats them differently.
    j["users"] = nullptr;
    return;
  }
  auto& list = j["users"] = nlohmann::ordered_json::array();
  for (const auto& u : *users) list.push_back({{"username", u.username}, {"password", u.password}});
}

std::vector<std::string> Base::Addresses() const {
  const std::string ip = listen.String();
  std::vector<std::string> out;
  ports.Range([&](std::uint16_t p) {
    out.push_back(netip::JoinHostPort(ip, std::to_string(p)));
    return true;
  });
  // Without ports the loop adds nothing, so "::1" gives the single entry "[::1]:0".
  if (ports.empty()) out.push_back(netip::JoinHostPort(ip, "0"));
  return out;
}

std::string Base::RawAddress() const {
  std::string out;
  for (const auto& a : Addresses()) out += (out.empty() ? "" : ",") + a;
  return out;
}

Result<Base> NewBase(BaseOption& option) {
  // Written into the caller's record, so NewEntry, which passes its own copy, stores the default
  // in the entry's Config() too.
  if (option.listen.empty()) option.listen = "0.0.0.0";
  auto ip = netip::Addr::Parse(option.listen);
  if (!ip) return Fail(ip.error());
  auto ports = common::utils::NewUnsignedRanges<std::uint16_t>(option.port);
  if (!ports) return Fail(ports.error());
  return Base{option.name, *ip, std::move(*ports)};
}

}  // namespace harlix::listener::inbound
