// A connection's record as JSON text made without a JSON tree: the form the
// app is sent for every new connection.
#pragma once

#include <string>

#include "Harlix/tunnel/statistic/tracker_info.h"

namespace harlix::tunnel::statistic {

// Appends the record as to_json's form dumps it (same keys, order and
// bytes). False when a text of it is no valid UTF-8, which that form
// refuses; `out` then holds a part of the record.
bool AppendJSON(std::string& out, const TrackerInfo& info);

}  // namespace harlix::tunnel::statistic
