// The inner listener: connections the engine opens itself (provider
// downloads, fallbacks, onward dials of protocol servers) enter the tunnel
// as if they had come in from outside, with the inbound type INNER.
#pragma once

#include <memory>
#include <string_view>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/net/conn.h"
#include "Harlix/constant/tunnel.h"

namespace harlix::listener::inner {

// Sets the tunnel later callers take with Tunnel(); readers see the old
// one or the new one.
void New(std::shared_ptr<constant::Tunnel> tunnel);
std::shared_ptr<constant::Tunnel> Tunnel();

// One end of an in-memory pair whose other end `tunnel` routes to
// `address` ("host:port"), straight to `proxy` when it is named. Fails with
// "tunnel uninitialized" without a tunnel, with the address's error when it
// has no port (no task is started then).
Result<net::NetConnPtr> HandleTcp(std::shared_ptr<constant::Tunnel> tunnel, std::string_view address,
                                  std::string_view proxy);

// Refuses later connections with "context canceled" (at the engine's end).
void Close();

}  // namespace harlix::listener::inner
