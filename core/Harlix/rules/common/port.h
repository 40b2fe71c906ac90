// Rule kinds over numeric ranges of the record: source, destination and
// inbound port, and the DSCP value.
#pragma once

#include <string_view>

#include "Harlix/rules/common/base.h"

namespace harlix::rules::common {

// SRC-PORT, DST-PORT, IN-PORT by `type`: "payloadRule error" when the payload
// gives no range, "payloadRule error, <range error>" when it does not parse.
Result<RulePtr> NewPort(std::string_view ports, std::string_view adapter, RuleType type);
// DSCP: ranges within 0..63; "*" hits every connection.
Result<RulePtr> NewDSCP(std::string_view payload, std::string_view adapter);

}  // namespace harlix::rules::common
