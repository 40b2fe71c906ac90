// The redirect server: TCP connections the packet filter diverted to its
// port are handed to the tunnel with the destination they were heading for.
#pragma once

#include <memory>
#include <string>

#include "Harlix/adapter/inbound/addition.h"
#include "Harlix/constant/tunnel.h"
#include "Harlix/listener/server/plain.h"

namespace harlix::listener::redir {

inline constexpr char kDefaultName[] = "DEFAULT-REDIR";

class Listener : public server::PlainListener {
 public:
  // No LAN lists and no users apply; a connection whose original
  // destination cannot be found is closed unanswered.
  static Result<std::unique_ptr<Listener>> New(std::string_view address, std::shared_ptr<constant::Tunnel> tunnel,
                                               adapter::inbound::Additions additions = {});
  using PlainListener::PlainListener;
};

}  // namespace harlix::listener::redir
