// What every entry of the `listeners` section shares: the common options
// (name, listen address, ports, special rules and proxy), the addresses
// they give, the equality of option records by their JSON text, and the
// auth store an entry's `users` key selects.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Harlix/adapter/inbound/addition.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/common/utils/ranges.h"
#include "Harlix/constant/tunnel.h"
#include "Harlix/listener/auth/auth.h"

namespace harlix::listener::inbound {

struct BaseOption {
  std::string name;
  std::string listen;  // an IP literal; "0.0.0.0" when empty
  std::string port;    // "7890-7892,8000"; empty: one port the system picks
  std::string rule;
  std::string proxy;

  // The entry's connections carry its name, rules and proxy.
  adapter::inbound::Additions Additions() const;
};

// An option record compared by its canonical JSON text: records of two
// kinds with the same fields and values are equal.
class OptionRecord : public constant::InboundConfig {
 public:
  BaseOption base;

  bool Equal(const constant::InboundConfig& other) const override;
  const std::string& Name() const override { return base.name; }
  // The common fields first, then the kind's own in declaration order.
  std::string ToJSON() const;

 protected:
  virtual void AddFields(nlohmann::ordered_json& j) const = 0;
};

struct AuthUser {
  std::string username;
  std::string password;
};
// Absent: the global store; present and empty: no authentication;
// otherwise a store of exactly these users.
using AuthUsers = std::optional<std::vector<AuthUser>>;
auth::AuthStorePtr GetAuthStore(const AuthUsers& users);
void AddUsers(nlohmann::ordered_json& j, const AuthUsers& users);

// The parsed common part.
struct Base {
  std::string name;
  netip::Addr listen;
  common::utils::IntRanges<std::uint16_t> ports;

  // One "ip:port" per port of every range, in order; "ip:0" without ports.
  std::vector<std::string> Addresses() const;
  std::string RawAddress() const;
};

// Closes every TCP listener, then every UDP one, and empties both lists;
// the failures joined as "close tcp listener %s err: %w" and
// "close udp listener %s err: %w".
template <class T, class U>
Error CloseListeners(std::vector<std::unique_ptr<T>>& tcp, std::vector<std::unique_ptr<U>>& udp) {
  std::vector<Error> errs;
  for (auto& l : tcp) {
    if (Error e = l->Close()) errs.push_back(Errorf("close tcp listener %s err: %w", l->Address(), e));
  }
  for (auto& u : udp) {
    if (Error e = u->Close()) errs.push_back(Errorf("close udp listener %s err: %w", u->Address(), e));
  }
  tcp.clear();
  udp.clear();
  return Error::Join(std::move(errs));
}

// Fills the default listen address into `option` itself, then parses it.
Result<Base> NewBase(BaseOption& option);

// What every entry holds: its option record and the parsed common part.
template <class Option>
class Entry : public constant::InboundListener {
 public:
  Entry(Option option, Base base) : option_(std::move(option)), base_(std::move(base)) {}
  const constant::InboundConfig& Config() const override { return option_; }
  const std::string& Name() const override { return base_.name; }
  std::string RawAddress() const override { return base_.RawAddress(); }

 protected:
  Option option_;
  Base base_;
};

// Parses the common part of `option` and makes the entry E from it;
// `extra` goes before the option record to E's constructor.
template <class E, class Option, class... Extra>
Result<std::shared_ptr<E>> NewEntry(Option option, Extra... extra) {
  auto base = NewBase(option.base);
  if (!base) return Fail(base.error());
  return std::make_shared<E>(extra..., std::move(option), std::move(*base));
}

}  // namespace harlix::listener::inbound
