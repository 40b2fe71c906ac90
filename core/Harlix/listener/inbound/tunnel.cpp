/*
 * Opens TCP and UDP listeners tied to one configured target. Listen goes through the addresses
 * and, for each, through the network names in their configured order, filling tcp_ and udp_.
 * Address and Close read these lists, so they cover what was opened even after a Listen that
 * failed halfway.
 */
#include "Harlix/listener/inbound/tunnel.h"

#include <nlohmann/json.hpp>

#include "Harlix/log/log.h"

namespace harlix::listener::inbound {

void TunnelOption::AddFields(nlohmann::ordered_json& j) const {
  // Kept as a list in its given order, so tcp before udp and udp before tcp make unequal records.
  j["network"] = network;
  j["target"] = target;
}

Result<std::shared_ptr<Tunnel>> Tunnel::New(TunnelOption option) { return NewEntry<Tunnel>(std::move(option)); }

Tunnel::~Tunnel() { Close(); }

std::string Tunnel::Address() const {
  std::string out;
  auto add = [&](std::string_view scheme, const std::string& a) {
    out += (out.empty() ? "" : ",") + std::string(scheme) + a;
  };
  for (const auto& l : tcp_) add("tcp://", l->Address());
  for (const auto& u : udp_) add("udp://", u->Address());
  return out;
}

Error Tunnel::Listen(std::shared_ptr<constant::Tunnel> tunnel) {
  for (const auto& addr : base_.Addresses()) {
    for (const auto& network : option_.network) {
      if (network == "tcp") {
        // The parameter tunnel does not hide the namespace here, since a name before :: is looked
        // up among namespaces and types only.
        auto l = tunnel::Listener::New(addr, option_.target, option_.base.proxy, tunnel, option_.base.Additions());
        if (!l) return l.error();
        tcp_.push_back(std::move(*l));
      } else if (network == "udp") {
        auto u = tunnel::NewUDP(addr, option_.target, option_.base.proxy, tunnel, option_.base.Additions());
        if (!u) return u.error();
        udp_.push_back(std::move(*u));
      } else {
        // Not an error; logged once per address, because the check sits in the inner loop.
        log::Warnln("unknown network type: %s, passed", network);
      }
    }
  }
  log::Infoln("Tunnel[%s](%s)proxy listening at: %s", base_.name, option_.target, Address());
  return {};
}

Error Tunnel::Close() { return CloseListeners(tcp_, udp_); }

}  // namespace harlix::listener::inbound
