// Rule kinds over the local program that owns a connection: its name or
// full path, compared ignoring case or by a regular expression. They ask the
// tunnel to look the process up before they read it.
#pragma once

#include <string_view>

#include "Harlix/rules/common/base.h"

namespace harlix::rules::common {

// PROCESS-NAME (name_only), PROCESS-PATH, and their -REGEX forms (regex).
Result<RulePtr> NewProcess(std::string_view process, std::string_view adapter, bool name_only, bool regex);

}  // namespace harlix::rules::common
