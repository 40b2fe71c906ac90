// An adapter that closes itself once nothing can use it any more: neither a
// configuration (proxy table, group, provider) nor a live connection made
// through it, each of which holds the wrapper.
#pragma once

#include "Harlix/constant/adapters.h"

namespace harlix::adapter::outbound {

// Wraps `adapter`: every operation goes to it; each connection it returns
// keeps the wrapper alive; when the last holder lets go the wrapped adapter
// is closed exactly once, logging "Closing outdated proxy [<name>]".
constant::ProxyAdapterPtr NewAutoCloseProxyAdapter(constant::ProxyAdapterPtr adapter);

}  // namespace harlix::adapter::outbound
