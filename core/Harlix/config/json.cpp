/*
 * Turns a dynamic value into JSON text in two steps: ToJSON builds an ordered tree recursively,
 * and ValueJSON prints that tree on one line.
 */
#include "Harlix/config/json.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace harlix::config {

namespace {

nlohmann::ordered_json ToJSON(const structure::Value& v) {
  using Kind = structure::Value::Kind;
  switch (v.kind()) {
    case Kind::kNull:
      return nullptr;
    case Kind::kBool:
      return v.AsBool();
    case Kind::kInt:
      return v.AsInt();
    case Kind::kUint:
      return v.AsUint();
    case Kind::kFloat:
      // JSON has no NaN or infinity, so such a float becomes null here.
      if (!std::isfinite(v.AsFloat())) return nullptr;
      return v.AsFloat();
    case Kind::kString:
      return v.AsString();
    case Kind::kList: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& item : v.AsList()) out.push_back(ToJSON(item));
      return out;
    }
    case Kind::kMap: {
      auto out = nlohmann::ordered_json::object();
      // Should a key repeat, the later value replaces the earlier one in the first one's place.
      for (const auto& e : v.AsMap()) out[e.key] = ToJSON(e.value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace

std::string ValueJSON(const structure::Value& value) {
  // The replace handler swaps invalid UTF-8 bytes for U+FFFD, where the default handler would
  // throw.
  return ToJSON(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace harlix::config
