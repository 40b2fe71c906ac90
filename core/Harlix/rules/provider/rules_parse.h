// Turning a rule provider's content into a filled strategy: the yaml form
// (read line by line against its header), the text form (one entry a line)
// and the binary form.
#pragma once

#include <cstdint>
#include <span>

#include "Harlix/common/errors/error.h"
#include "Harlix/constant/provider/provider_type.h"
#include "Harlix/rules/provider/strategy.h"

namespace harlix::rules::provider {

// Resets `strategy`, then fills it from `content` in `format`. On failure the
// strategy is left half filled and must be dropped.
Error RulesParse(std::span<const std::uint8_t> content, Strategy& strategy, constant::provider::RuleFormat format);
// The binary branch of RulesParse.
Error RulesVrsParse(std::span<const std::uint8_t> content, Strategy& strategy);

}  // namespace harlix::rules::provider
