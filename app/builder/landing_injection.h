// Chains the active landing proxy behind the subscription's nodes in the
// final engine configuration: every node of a proxy protocol moves to a base
// copy and its name becomes the landing proxy dialled through that copy;
// every group and wrapped node gets a target entry (the landing proxy
// dialled through it), and rules to a group go to the group's target entry.
#pragma once

#include <string>
#include <vector>

#include "app/models/json_read.h"

namespace norvane {

// `item` is a landing item in its JSON form; an item without host or with
// a port below 1 leaves the tree as it is.
Json injectLandingProxyConfig(Json tree, const Json& item);
// The names of the groups that can carry a target entry: non-empty, not a
// built-in target, first occurrence only.
std::vector<std::string> extractLandingProxyGroupNames(const Json& tree);

}  // namespace norvane
