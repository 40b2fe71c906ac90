// The option record of one proxy-groups entry.
#pragma once

#include <string>
#include <vector>

#include "Harlix/common/structure/structure.h"

namespace harlix::adapter::outboundgroup {

// Carries the settings of one group from the decoder to the group constructors. ParseProxyGroup
// fills it from the config, then rewrites parts of it: the include flags extend `proxies` or
// replace `use`, an empty `url` gets a value, and an empty `expected_status` becomes "*".
// Constructors should therefore be given the record after those steps, not as decoded.
struct GroupCommonOption {
  std::string name;
  std::string type;
  std::vector<std::string> proxies;
  std::vector<std::string> use;
  std::string url;
  // For groups with `proxies`, 0 becomes 300 in the parser, except for select and relay.
  int interval = 0;          // seconds
  int test_timeout = 0;      // "timeout", milliseconds; 0: 5000
  int max_failed_times = 0;  // 0: 5
  bool lazy = true;
  bool disable_udp = false;
  std::string filter;
  std::string exclude_filter;
  std::string exclude_type;
  std::string expected_status;  // the text shown in the JSON ("*" when none)
  // Turns on both flags below; the parser then takes in all known proxies and providers.
  bool include_all = false;
  bool include_all_proxies = false;
  bool include_all_providers = false;
  bool hidden = false;
  std::string icon;
  std::string interface_name;  // "interface-name": no longer honoured on groups
  int routing_mark = 0;        // "routing-mark": likewise
};
// Binds fields to config keys. A field without an entry here is not decoded, and a key can differ
// from its field, as "timeout" does from test_timeout.
HARLIX_STRUCTURE(GroupCommonOption, HARLIX_FIELD(name, R"(group:"name")"), HARLIX_FIELD(type, R"(group:"type")"),
                 HARLIX_FIELD(proxies, R"(group:"proxies,omitempty")"), HARLIX_FIELD(use, R"(group:"use,omitempty")"),
                 HARLIX_FIELD(url, R"(group:"url,omitempty")"), HARLIX_FIELD(interval, R"(group:"interval,omitempty")"),
                 HARLIX_FIELD(test_timeout, R"(group:"timeout,omitempty")"),
                 HARLIX_FIELD(max_failed_times, R"(group:"max-failed-times,omitempty")"),
                 HARLIX_FIELD(lazy, R"(group:"lazy,omitempty")"),
                 HARLIX_FIELD(disable_udp, R"(group:"disable-udp,omitempty")"),
                 HARLIX_FIELD(filter, R"(group:"filter,omitempty")"),
                 HARLIX_FIELD(exclude_filter, R"(group:"exclude-filter,omitempty")"),
                 HARLIX_FIELD(exclude_type, R"(group:"exclude-type,omitempty")"),
                 HARLIX_FIELD(expected_status, R"(group:"expected-status,omitempty")"),
                 HARLIX_FIELD(include_all, R"(group:"include-all,omitempty")"),
                 HARLIX_FIELD(include_all_proxies, R"(group:"include-all-proxies,omitempty")"),
                 HARLIX_FIELD(include_all_providers, R"(group:"include-all-providers,omitempty")"),
                 HARLIX_FIELD(hidden, R"(group:"hidden,omitempty")"), HARLIX_FIELD(icon, R"(group:"icon,omitempty")"),
                 HARLIX_FIELD(interface_name, R"(group:"interface-name,omitempty")"),
                 HARLIX_FIELD(routing_mark, R"(group:"routing-mark,omitempty")"))

}  // namespace harlix::adapter::outboundgroup
