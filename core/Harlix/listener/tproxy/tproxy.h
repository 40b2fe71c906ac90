// The transparent-proxy server: TCP connections and UDP datagrams that the
// packet filter's TPROXY target delivered to a transparent socket, handed to
// the tunnel with the destination the client had addressed. A connection
// keeps that destination as its local address; a datagram carries it as a
// control message, and its replies leave from it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Harlix/adapter/inbound/addition.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/constant/tunnel.h"
#include "Harlix/listener/server/plain.h"

namespace harlix::listener::tproxy {

inline constexpr char kDefaultName[] = "DEFAULT-TPROXY";

class Listener : public server::PlainListener {
 public:
  // Binds `address` on every worker with transparent sockets
  // (IP_TRANSPARENT, which needs the network administration capability;
  // without it the bind fails with the permission error).
  static Result<std::unique_ptr<Listener>> New(std::string_view address, std::shared_ptr<constant::Tunnel> tunnel,
                                               adapter::inbound::Additions additions = {});
  using PlainListener::PlainListener;
};

class UDPListener {
 public:
  // Binds `address` on every worker with transparent sockets that report
  // each datagram's original destination (a datagram without one is
  // dropped).
  static Result<std::unique_ptr<UDPListener>> New(std::string_view address, std::shared_ptr<constant::Tunnel> tunnel,
                                                  adapter::inbound::Additions additions = {});
  UDPListener(std::vector<std::shared_ptr<common::socket::UdpConn>> conns, std::string raw);
  // Closes without waiting for the read loops.
  ~UDPListener();
  UDPListener(const UDPListener&) = delete;
  UDPListener& operator=(const UDPListener&) = delete;

  std::string Address() const { return bound_; }
  const std::string& RawAddress() const { return raw_; }
  // Ends the read loops and closes the sockets; replies to datagrams already
  // handed on still go out (each from a socket of its own).
  Error Close();
  void WaitBlocking() { loops_.WaitBlocking(); }

 private:
  std::vector<std::shared_ptr<common::socket::UdpConn>> conns_;
  std::string raw_, bound_;
  bool closed_ = false;
  TaskGroup loops_;
};

}  // namespace harlix::listener::tproxy
