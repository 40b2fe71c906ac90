// One entry of the `listeners` section (a map with a `type`) turned into an
// inbound listener object. Nothing listens until the listener manager calls
// Listen on it.
#pragma once

#include <memory>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/structure/value.h"
#include "Harlix/constant/tunnel.h"

namespace harlix::listener::parse {

// Picks the kind by `type` (exact, lower case), decodes the entry over the
// kind's option record (keys by the "inbound" tag, letter case and "_"/"-"
// ignored, weak typing) and calls the kind's constructor. Fails with
// "missing type", "unsupport proxy type: %s", the decoder's error or the
// constructor's error.
Result<std::shared_ptr<constant::InboundListener>> ParseListener(const structure::Map& entry);

}  // namespace harlix::listener::parse
