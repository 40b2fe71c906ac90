// A loopback acceptor for tests and benchmarks: takes TCP connections and
// UDP datagrams on 127.0.0.1 and hands each to a tunnel together with a
// record that sends it to one fixed destination.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/net/conn.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/common/socket/spread_listener.h"
#include "Harlix/constant/metadata.h"
#include "Harlix/constant/tunnel.h"

namespace harlix::tunnel::tunneltest {

struct Options {
  // 0: any free port; UDP then takes the TCP port's number when it is free.
  std::uint16_t port = 0;
  constant::Type type = constant::Type::kSOCKS5;
  std::string in_name = "tunneltest";
  // The destination: a host name, or an IP text (which sets the IP instead),
  // and/or an IP, and the port.
  std::string host;
  netip::Addr dst_ip;
  std::uint16_t dst_port = 0;
  std::string special_proxy;
  std::string special_rules;
  // Put round every accepted TCP connection before the tunnel takes it.
  std::function<net::NetConnPtr(net::NetConnPtr)> wrap;
  // How TCP connections are spread over the workers.
  common::socket::SpreadListener::Mode spread = common::socket::SpreadListener::Mode::kPerWorker;
};

class Acceptor {
 public:
  struct State;

  // Listens on 127.0.0.1 for TCP (on every worker) and UDP and starts the
  // loops: every connection is served in its own task, on the worker that
  // accepted it, by `tunnel->HandleTCPConn` (and closed after it); every
  // datagram is passed to `tunnel->HandleUDPPacket`.
  static Result<std::shared_ptr<Acceptor>> Start(std::shared_ptr<constant::Tunnel> tunnel, Options options);

  explicit Acceptor(std::shared_ptr<State> state);
  // Closes the sockets without waiting for the loops.
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  netip::AddrPort TcpAddr() const;
  netip::AddrPort UdpAddr() const;

  // The source address the tunnel asked for in the latest write-back to a
  // client (a real socket cannot send from it, so it is only recorded);
  // empty before the first.
  net::SocketAddr LastWriteBackSource() const;

  // Stops the loops, closes the sockets and waits until the loops have
  // ended; connections already handed over go on. Blocks the calling thread:
  // call it from a test body, never from a task.
  void Close();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace harlix::tunnel::tunneltest
