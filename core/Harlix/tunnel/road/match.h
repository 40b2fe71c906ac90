// The choice of a connection's outbound: a special proxy named by the
// inbound, else the tunnel mode, else the first rule whose target can carry
// the connection. Name resolution and process lookup run lazily, at most
// once per choice, and only when a rule asks for them.
#pragma once

#include "Harlix/constant/adapters.h"
#include "Harlix/constant/metadata.h"
#include "Harlix/constant/rule.h"
#include "Harlix/tunnel/state.h"

namespace harlix::tunnel::road {

struct Choice {
  constant::ProxyPtr proxy;
  constant::RulePtr rule;  // null when no rule chose
};

// Chooses for `metadata`, which it may fill in (destination IP, process),
// from `live`, the tunnel state's snapshot the caller took. The only error:
// "proxy %s not found" for a special proxy that does not exist.
Task<Result<Choice>> ResolveMetadata(constant::MetadataPtr metadata, LiveSetsPtr live);

// The rule walk over one snapshot; "DIRECT" when no rule takes the connection.
Task<Choice> Match(const LiveSets& live, constant::Metadata& metadata, const constant::RuleMatchHelper& helper);

}  // namespace harlix::tunnel::road
