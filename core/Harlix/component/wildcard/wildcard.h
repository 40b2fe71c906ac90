// Glob matching of host names: "*" stands for any run of bytes (the empty
// run included, dots included), "?" for exactly one byte.
#pragma once

#include <string_view>

namespace harlix::component::wildcard {

// Whether `pattern` covers all of `host`. With `fold_case` ASCII letters of
// the host compare as lower case (the pattern is expected in lower case).
bool Match(std::string_view pattern, std::string_view host, bool fold_case = false);

}  // namespace harlix::component::wildcard
