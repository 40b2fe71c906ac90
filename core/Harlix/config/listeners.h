// The `listeners` section turned into named inbound listeners, and the
// entries of the `tunnels` list read from their text or mapping form.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "Harlix/common/errors/error.h"
#include "Harlix/config/raw_listener.h"
#include "Harlix/constant/tunnel.h"

namespace harlix::config {

using Listeners = std::map<std::string, std::shared_ptr<constant::InboundListener>>;

// Every entry in order through ParseListener; "proxy %d: %w" with the index
// for a failing entry, "listener %s is the duplicate name" for a name seen
// before.
Result<Listeners> parseListeners(const RawListeners& raw);

// A tunnel entry: the text "network,address,target[,proxy]" (networks joined
// by "/", each "tcp" or "udp"; address and target host:port), or a mapping
// with the keys network, address, target and proxy taken unchecked.
Result<Tunnel> UnmarshalTunnel(const structure::Value& entry);

}  // namespace harlix::config
