// The list parser of file, HTTP and inline providers: YAML content with a
// `proxies` list, filtered, overridden and parsed entry by entry.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "Harlix/common/structure/value.h"
#include "Harlix/constant/adapters.h"

namespace harlix::adapter::provider {

struct ProxyNameReplace {
  std::string pattern;
  std::string target;
};

// Keys written into every selected entry; `extra` holds the plain keys in
// the order given.
struct OverrideOption {
  std::string additional_prefix;
  std::string additional_suffix;
  std::vector<ProxyNameReplace> proxy_name;
  structure::Map extra;
};

using ProxiesParser = std::function<Result<std::vector<constant::ProxyPtr>>(std::span<const std::uint8_t> content)>;

// An entry that cannot be built is left out with a warning naming it and
// its error ("proxy %d error: %w"); only when none is built does the list
// fail, with the first such error.
// Bad patterns give "invalid filter regex: %w" / "invalid excludeFilter regex: %w".
Result<ProxiesParser> NewProxiesParser(const std::string& filter, const std::string& exclude_filter,
                                       const std::string& exclude_type, const std::string& dialer_proxy,
                                       OverrideOption override_option);

}  // namespace harlix::adapter::provider
