// Turns a configuration value that may be one text or a list into a list of texts.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "Harlix/common/errors/error.h"

namespace YAML {
class Node;
}

namespace harlix::common::utils {

// A list gives each element in its default text form (numbers in decimal,
// texts as they are, booleans "true"/"false"); one text gives itself; anything
// else, null included, fails with "value format error, must be string or array".
Result<std::vector<std::string>> ToStringSlice(const YAML::Node& value);
Result<std::vector<std::string>> ToStringSlice(const nlohmann::json& value);

}  // namespace harlix::common::utils
