// The ICMP connector: a direct route that sends echo requests to their real
// destination over an ICMP socket (an unprivileged datagram socket, or a raw
// one where those are not permitted) and delivers the replies to a sink.
// One poller thread, owned by the connector, serves the replies of every
// route it opened.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Harlix/component/tun/options.h"

namespace harlix::component::tun {

// Runs on the socket before it is connected (interface binding, mark).
using SocketControl = std::function<Error(const std::string& network, const std::string& address, int fd)>;

// Opens routes and reads their replies on a thread of its own, started with
// the first route. Destroying the connector stops that thread and waits for
// it; routes still open then stay usable for sending and closing, but get no
// more replies.
class IcmpConnector {
 public:
  IcmpConnector() = default;
  ~IcmpConnector();
  IcmpConnector(const IcmpConnector&) = delete;
  IcmpConnector& operator=(const IcmpConnector&) = delete;

  // A route to `destination`; the client sees its echoes answered under
  // their own identifier and sequence, and only replies from `destination`
  // to them come back. On the wire the identifier is the socket's (datagram)
  // or the route's own (raw), so a pinging program on this host never
  // receives the forwarded reply directly as well.
  Result<DirectRoutePtr> Connect(const netip::Addr& destination, const SocketControl& control, EchoReplySink sink);

  struct Poller;

 private:
  std::mutex mu_;
  std::shared_ptr<Poller> poller_;
  std::thread thread_;
};

}  // namespace harlix::component::tun
