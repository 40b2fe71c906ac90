// The ICMP connector: a direct route that sends echo requests to their real
// destination over an ICMP socket (an unprivileged datagram socket, or a raw
// one where those are not permitted) and delivers the replies to a sink.
// One poller thread serves the replies of every route.
#pragma once

#include <functional>
#include <string>

#include "Harlix/component/tun/options.h"

namespace harlix::component::tun {

// Runs on the socket before it is connected (interface binding, mark).
using SocketControl = std::function<Error(const std::string& network, const std::string& address, int fd)>;

// A route to `destination`; the client sees its echoes answered under their
// own identifier and sequence, and only replies from `destination` to them
// come back. On the wire the identifier is the socket's (datagram) or the
// route's own (raw), so a pinging program on this host never receives the
// forwarded reply directly as well.
Result<DirectRoutePtr> ConnectICMP(const netip::Addr& destination, const SocketControl& control, EchoReplySink sink);

}  // namespace harlix::component::tun
