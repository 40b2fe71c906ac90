// How a listening socket is made: shared port, serving worker; and the check
// that an address is free before sockets that share their port take it.
#pragma once

#include "Harlix/common/errors/error.h"
#include "Harlix/common/netip/addr.h"

namespace harlix::common::socket {

struct ListenOptions {
  // Lets several sockets share the address (SO_REUSEPORT); the kernel
  // spreads incoming connections or datagrams over them.
  bool reuse_port = false;
  // The worker whose loop serves the socket; -1: the calling worker (the
  // next one outside the workers).
  int worker = -1;
};

// Fails with "address in use" when a socket of `type` (SOCK_STREAM or
// SOCK_DGRAM) already holds `at`, whether or not it shares its port: sockets
// bound with SO_REUSEPORT would otherwise quietly share the port with
// another program of the same user. Port 0 is always free.
Error CheckAddressFree(const netip::AddrPort& at, int type);

// The worker `worker` names, or the calling worker (the next one outside the
// workers) for -1.
int WorkerOrCurrent(int worker);

}  // namespace harlix::common::socket
