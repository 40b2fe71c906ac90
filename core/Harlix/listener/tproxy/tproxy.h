// The transparent-proxy server: TCP connections the packet filter delivered
// to a transparent socket keep their original destination as the local
// address of the accepted connection.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "Harlix/adapter/inbound/addition.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/constant/tunnel.h"

namespace harlix::listener::tproxy {

inline constexpr char kDefaultName[] = "DEFAULT-TPROXY";

class Listener {
 public:
  // Binds `address` and makes the socket transparent (IP_TRANSPARENT, which
  // needs the network administration capability); its failure closes the
  // socket again.
  static Result<std::unique_ptr<Listener>> New(std::string_view address, std::shared_ptr<constant::Tunnel> tunnel,
                                               adapter::inbound::Additions additions = {});
  Listener(std::shared_ptr<common::socket::TcpListener> l, std::string raw);
  ~Listener();

  std::string Address() const { return bound_; }
  const std::string& RawAddress() const { return raw_; }
  Error Close();
  void WaitBlocking() { loop_.WaitBlocking(); }

 private:
  std::shared_ptr<common::socket::TcpListener> listener_;
  std::string raw_, bound_;
  std::atomic<bool> closed_{false};
  TaskGroup loop_;
};

// The UDP side of a transparent proxy is not available: fails with
// "not supported on current platform" after binding `address` (the bind
// error instead when it cannot be bound).
Error NewUDP(std::string_view address);

}  // namespace harlix::listener::tproxy
