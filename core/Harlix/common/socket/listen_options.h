// How a listening socket is made: shared port, serving worker, multipath TCP
// and the options set on the socket before it is bound; and the check that
// an address is free before sockets that share their port take it.
#pragma once

#include <functional>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/netip/addr.h"

namespace harlix::common::socket {

// Sets options on a socket that is open but not yet bound; an error ends the
// listen with it (the socket is closed again).
using ListenControl = std::function<Error(int fd)>;

struct ListenOptions {
  // Lets several sockets share the address (SO_REUSEPORT); the kernel
  // spreads incoming connections or datagrams over them.
  bool reuse_port = false;
  // The worker whose loop serves the socket; -1: the calling worker (the
  // next one outside the workers).
  int worker = -1;
  // Stream listeners only: open the socket for multipath TCP, which also
  // serves plain TCP clients. A kernel without it gives a plain TCP socket.
  bool multipath = false;
  // Runs before bind (and on the probe of CheckAddressFree).
  ListenControl control;
};

// Fails with "address in use" when a socket of `type` (SOCK_STREAM or
// SOCK_DGRAM) already holds `at`, whether or not it shares its port: sockets
// bound with SO_REUSEPORT would otherwise quietly share the port with
// another program of the same user. Port 0 is always free. `control` runs on
// the probe socket first, so that an address only its options make bindable
// (a transparent socket on a foreign address) is probed as it will be bound.
Error CheckAddressFree(const netip::AddrPort& at, int type, const ListenControl& control = {});

// The worker `worker` names, or the calling worker (the next one outside the
// workers) for -1.
int WorkerOrCurrent(int worker);

// Controls for ListenOptions::control.
// Accepts TCP Fast Open clients (a queue of pending fast-open requests).
Error SetFastOpen(int fd);
// Makes the socket transparent: it may bind a foreign address and receives
// what the packet filter's TPROXY target delivers (needs CAP_NET_ADMIN).
Error SetTransparent(int fd);
// Datagrams read with UdpConn::ReadMsg carry the destination they were sent
// to (IP_RECVORIGDSTADDR / IPV6_RECVORIGDSTADDR).
Error SetRecvOriginalDst(int fd);
// All of `controls` in order; the first error ends it.
ListenControl Controls(std::initializer_list<ListenControl> controls);

}  // namespace harlix::common::socket
