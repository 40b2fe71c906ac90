// Turning one proxy entry of the configuration (an option map with a `type`)
// into a live proxy: the type selects the option record and constructor from
// one table (parser.cpp), the entry is decoded with the proxy decoder, and
// the adapter is wrapped to close itself when no longer used.
#pragma once

#include <memory>

#include "Harlix/adapter/adapter/adapter.h"
#include "Harlix/common/errors/error.h"
#include "Harlix/common/structure/structure.h"

namespace harlix::adapter {

// The decoder of proxy entries: tag key "proxy", weak typing, "_" read as "-".
const structure::Decoder& ProxyDecoder();

// One entry to a new, alive proxy with an empty history. Fails with "missing
// type" when `type` (looked up exactly) is absent or not a text, "unsupport
// proxy type: %s" for a type outside the table; the decoder's and the
// constructor's errors pass unchanged.
Result<std::shared_ptr<adapter::Proxy>> ParseProxy(const structure::Map& mapping);

}  // namespace harlix::adapter
