// Reading a YAML document into the engine's dynamic value (structure::Value):
// plain scalars become null, booleans, integers or floating-point numbers by
// the YAML core schema, quoted scalars stay text, mappings keep their order.
#pragma once

#include <string_view>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/structure/value.h"

namespace harlix::structure {

// The document's root value (null for an empty document). Fails with
// "yaml: ..." for a malformed document, a mapping with a key given twice, a
// key that is not a scalar, nesting deeper than 256 levels (aliases
// included), more than 2,000,000 values after expanding aliases, or aliases
// repeating more than 64 MiB of text.
Result<structure::Value> ReadYAML(std::string_view text);

}  // namespace harlix::structure
