// One proxy-providers entry to a provider: file, HTTP or inline, with its
// health check and list parser.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Harlix/common/structure/structure.h"
#include "Harlix/constant/provider/interface.h"

namespace harlix::adapter::provider {

// Holds the options of one provider entry in two plain structs and declares the function that
// turns a mapping with those options into a provider. Each struct is followed by a
// HARLIX_STRUCTURE table that ties its fields to the keys of the mapping, so a new option needs
// both a field and a row. The health check options are nested in the provider options and arrive
// as a mapping of their own under "health-check". The provider's name is no field here, which is
// why ParseProxyProvider takes it as a separate argument.
struct HealthCheckOption {
  bool enable = false;
  std::string url;
  int interval = 0;
  int timeout = 0;
  bool lazy = true;
  std::string expected_status;
};
HARLIX_STRUCTURE(HealthCheckOption, HARLIX_FIELD(enable, R"(provider:"enable,omitempty")"),
                 HARLIX_FIELD(url, R"(provider:"url,omitempty")"),
                 HARLIX_FIELD(interval, R"(provider:"interval,omitempty")"),
                 HARLIX_FIELD(timeout, R"(provider:"timeout,omitempty")"),
                 HARLIX_FIELD(lazy, R"(provider:"lazy,omitempty")"),
                 HARLIX_FIELD(expected_status, R"(provider:"expected-status,omitempty")"))

struct ProxyProviderOption {
  std::string type;
  std::string path;
  std::string url;
  std::string proxy;
  int interval = 0;
  std::string filter;
  std::string exclude_filter;
  std::string exclude_type;
  std::string dialer_proxy;
  std::int64_t size_limit = 0;
  // The optional keeps a missing payload apart from one that is present but empty, and the raw
  // value leaves the entries undecoded here.
  std::optional<structure::Value> payload;
  // One header name can carry several values, so each name maps to a list.
  std::map<std::string, std::vector<std::string>> header;
  HealthCheckOption health_check;
  structure::Map override_map;
};
// Of these keys, type alone lacks omitempty.
HARLIX_STRUCTURE(ProxyProviderOption, HARLIX_FIELD(type, R"(provider:"type")"),
                 HARLIX_FIELD(path, R"(provider:"path,omitempty")"), HARLIX_FIELD(url, R"(provider:"url,omitempty")"),
                 HARLIX_FIELD(proxy, R"(provider:"proxy,omitempty")"),
                 HARLIX_FIELD(interval, R"(provider:"interval,omitempty")"),
                 HARLIX_FIELD(filter, R"(provider:"filter,omitempty")"),
                 HARLIX_FIELD(exclude_filter, R"(provider:"exclude-filter,omitempty")"),
                 HARLIX_FIELD(exclude_type, R"(provider:"exclude-type,omitempty")"),
                 HARLIX_FIELD(dialer_proxy, R"(provider:"dialer-proxy,omitempty")"),
                 HARLIX_FIELD(size_limit, R"(provider:"size-limit,omitempty")"),
                 HARLIX_FIELD(payload, R"(provider:"payload,omitempty")"),
                 HARLIX_FIELD(header, R"(provider:"header,omitempty")"),
                 HARLIX_FIELD(health_check, R"(provider:"health-check,omitempty")"),
                 HARLIX_FIELD(override_map, R"(provider:"override,omitempty")"))

// Fails with the decoder's error, the ranges error, a pattern error, the
// path error for a path outside the allowed folders, or "unsupport vehicle
// type: <type>".
Result<constant::provider::ProxyProviderPtr> ParseProxyProvider(const std::string& name, const structure::Map& mapping);

}  // namespace harlix::adapter::provider
