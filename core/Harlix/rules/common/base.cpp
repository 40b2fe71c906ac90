/*
 * Wraps a rule kind's plain test in the coroutine that the rule interface asks for.
 */
#include "Harlix/rules/common/base.h"

namespace harlix::rules::common {

Task<std::pair<bool, std::string>> PlainRule::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) {
  co_return std::pair<bool, std::string>{Hit(metadata), adapter_};
}

}  // namespace harlix::rules::common
