// A connection record's JSON text made without a JSON tree, for the records
// the engine sends for every connection.
#pragma once

#include <string>

#include "Harlix/constant/metadata.h"

namespace harlix::constant {

// Appends the record as to_json's ordered form dumps it (same keys, order
// and bytes). False when a text of it is no valid UTF-8, which that form
// refuses; `out` then holds a part of the record.
bool AppendJSON(std::string& out, const Metadata& m);

}  // namespace harlix::constant
