/*
 * Converts a YAML or JSON value into a list of strings. Both overloads take a list element by
 * element through the matching DefaultText, wrap a single text in a one-element list, and fail
 * with one shared error otherwise.
 */
#include "Harlix/common/utils/slice.h"

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

namespace harlix::common::utils {
namespace {

Error ErrValueFormat() {
  static const Error err = Error::New("value format error, must be string or array", ErrorKind::kInvalid);
  return err;
}

std::string DefaultText(const YAML::Node& n) {
  if (n.IsNull()) return "<nil>";
  if (n.IsScalar()) return n.Scalar();
  // Nested lists and maps are written in flow style, which keeps such an element in its bracketed
  // form.
  YAML::Emitter out;
  out << YAML::Flow << n;
  return out.c_str();
}

std::string DefaultText(const nlohmann::json& j) {
  // Strings are taken out directly because dump() would put quotes around them.
  if (j.is_string()) return j.get<std::string>();
  if (j.is_null()) return "<nil>";
  return j.dump();
}

}  // namespace

Result<std::vector<std::string>> ToStringSlice(const YAML::Node& value) {
  if (value.IsSequence()) {
    std::vector<std::string> out;
    for (const auto& item : value) out.push_back(DefaultText(item));
    return out;
  }
  // A quoted or plain scalar is a text; a tagged null ("~", "null") is not.
  if (value.IsScalar()) return std::vector<std::string>{value.Scalar()};
  return Fail(ErrValueFormat());
}

Result<std::vector<std::string>> ToStringSlice(const nlohmann::json& value) {
  if (value.is_array()) {
    std::vector<std::string> out;
    for (const auto& item : value) out.push_back(DefaultText(item));
    return out;
  }
  // A bare JSON number fails here, whereas an unquoted YAML 3 is a scalar and gives "3".
  if (value.is_string()) return std::vector<std::string>{value.get<std::string>()};
  return Fail(ErrValueFormat());
}

}  // namespace harlix::common::utils
