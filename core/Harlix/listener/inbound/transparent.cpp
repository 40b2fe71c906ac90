/*
 * Opens redirect or transparent-proxy listeners for one entry. One template serves both kinds: the
 * option type decides at compile time which listeners Listen creates, so either redir_ or the two
 * tproxy lists stay empty. Address and Close walk the lists without asking for the kind.
 */
#include "Harlix/listener/inbound/transparent.h"

#include <nlohmann/json.hpp>

#include "Harlix/log/log.h"

namespace harlix::listener::inbound {

void TProxyOption::AddFields(nlohmann::ordered_json& j) const { j["udp"] = udp; }

template <class Option>
Result<std::shared_ptr<Transparent<Option>>> Transparent<Option>::New(Option option) {
  return NewEntry<Transparent>(std::move(option));
}

template <class Option>
std::string Transparent<Option>::Address() const {
  std::string out;
  // The datagram listeners are left out, so a tproxy entry on one port shows one address even with
  // udp on.
  for (const auto& l : redir_) out += (out.empty() ? "" : ",") + l->Address();
  for (const auto& l : tproxy_) out += (out.empty() ? "" : ",") + l->Address();
  return out;
}

template <class Option>
Error Transparent<Option>::Listen(std::shared_ptr<constant::Tunnel> tunnel) {
  constexpr bool kRedir = std::is_same_v<Option, RedirOption>;
  for (const auto& addr : this->base_.Addresses()) {
    // RedirOption has no udp member; if constexpr keeps the tproxy branch from being instantiated
    // for it, which a plain if would not.
    if constexpr (kRedir) {
      auto l = redir::Listener::New(addr, tunnel, this->option_.base.Additions());
      if (!l) return l.error();
      redir_.push_back(std::move(*l));
    } else {
      auto l = tproxy::Listener::New(addr, tunnel, this->option_.base.Additions());
      if (!l) return l.error();
      tproxy_.push_back(std::move(*l));
      if (this->option_.udp) {
        auto u = tproxy::UDPListener::New(addr, tunnel, this->option_.base.Additions());
        if (!u) return u.error();
        tproxy_udp_.push_back(std::move(*u));
      }
    }
  }
  log::Infoln(kRedir ? "Redir[%s] proxy listening at: %s" : "TProxy[%s] proxy listening at: %s", this->base_.name,
              Address());
  return {};
}

template <class Option>
Error Transparent<Option>::Close() {
  std::vector<Error> errs;
  for (auto& l : redir_) {
    if (Error e = l->Close()) errs.push_back(Errorf("close redir listener %s err: %w", l->Address(), e));
  }
  for (auto& l : tproxy_) {
    if (Error e = l->Close()) errs.push_back(Errorf("close tcp listener %s err: %w", l->Address(), e));
  }
  for (auto& l : tproxy_udp_) {
    if (Error e = l->Close()) errs.push_back(Errorf("close udp listener %s err: %w", l->Address(), e));
  }
  // Cleared only now, because the loops above still ask each listener for its address to word an
  // error.
  redir_.clear();
  tproxy_.clear();
  tproxy_udp_.clear();
  return Error::Join(std::move(errs));
}

// The member templates are defined in this source file, so these two instantiations supply the
// code that other sources link against.
template class Transparent<RedirOption>;
template class Transparent<TProxyOption>;

}  // namespace harlix::listener::inbound
