// The dial shape every stream protocol adapter shares: reach the server
// (directly or through the entry's dialer-proxy), run the adapter's own
// handshake over the new connection, stamp the result with the chain.
#pragma once

#include <memory>
#include <string>

#include "Harlix/adapter/outbound/base.h"
#include "Harlix/component/ca/config.h"

namespace harlix::adapter::outbound {

// A plain dialer from `adapter`'s dial options, then DialStreamWithDialer.
Task<Result<constant::ConnPtr>> DialStream(ContextPtr ctx, Base& adapter, const std::string& dialer_proxy,
                                           const constant::MetadataPtr& metadata);

// Dials "tcp" to the adapter's server through `dialer` (replaced by the
// dialer through `dialer_proxy` when set): "%s connect error: %w" on failure.
// Then StreamConnContext; a failed handshake closes the connection and only
// its error is returned.
Task<Result<constant::ConnPtr>> DialStreamWithDialer(ContextPtr ctx, Base& adapter, const std::string& dialer_proxy,
                                                     std::shared_ptr<constant::Dialer> dialer,
                                                     const constant::MetadataPtr& metadata);

// A dialer that forwards to a caller-owned one (for DialContextWithDialer,
// whose dialer is passed by reference).
std::shared_ptr<constant::Dialer> BorrowDialer(constant::Dialer& dialer);

// The caller's dialer, borrowed, or the dialer through `dialer_proxy` over
// it when that is set (its error unchanged).
Result<std::shared_ptr<constant::Dialer>> BorrowDialerWithProxy(constant::Dialer& dialer,
                                                                const std::string& dialer_proxy);

// A TLS client over `c` with `cfg`, its handshake bounded by `ctx` (when ctx
// ends first, `c` is closed and ctx's error is the result).
Task<Result<net::NetConnPtr>> TLSHandshake(net::NetConnPtr c, component::ca::TLSConfigPtr cfg, ContextPtr ctx);

}  // namespace harlix::adapter::outbound
