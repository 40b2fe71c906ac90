// The `listeners` entries "redir" and "tproxy": a redirect or
// transparent-proxy listener on every address of their ports.
#pragma once

#include <memory>
#include <vector>

#include "Harlix/listener/inbound/base.h"
#include "Harlix/listener/redir/redir.h"
#include "Harlix/listener/tproxy/tproxy.h"

namespace harlix::listener::inbound {

struct RedirOption final : OptionRecord {
 protected:
  void AddFields(nlohmann::ordered_json&) const override {}
};

struct TProxyOption final : OptionRecord {
  bool udp = true;

 protected:
  void AddFields(nlohmann::ordered_json& j) const override;
};

// One entry of either kind; `Option` is RedirOption or TProxyOption.
template <class Option>
class Transparent final : public Entry<Option> {
 public:
  static Result<std::shared_ptr<Transparent>> New(Option option);
  using Entry<Option>::Entry;
  ~Transparent() override { Close(); }

  std::string Address() const override;
  // "close redir listener %s err: %w" / "close tcp listener %s err: %w" and
  // "close udp listener %s err: %w", joined.
  Error Close() override;
  // A "tproxy" entry with `udp` also opens the datagram side on each address.
  Error Listen(std::shared_ptr<constant::Tunnel> tunnel) override;

 private:
  std::vector<std::unique_ptr<server::PlainListener>> redir_;
  std::vector<std::unique_ptr<tproxy::Listener>> tproxy_;
  std::vector<std::unique_ptr<tproxy::UDPListener>> tproxy_udp_;
};

using Redir = Transparent<RedirOption>;
using TProxy = Transparent<TProxyOption>;

}  // namespace harlix::listener::inbound
