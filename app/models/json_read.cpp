/*
 * Reads typed fields out of a JSON object, throwing an error that names the record and key when a
 * value does not fit. Lookups go through find, which treats null like a missing key, so the
 * optional readers answer nothing for both and the fallback readers replace that nothing with
 * their default. A wrong type therefore never turns into a default. Two free functions guard the
 * raw input: one bounds nesting before parsing, the other bounds numbers before conversion.
 */
#include "app/models/json_read.h"

#include <cmath>
#include <limits>

namespace norvane {

// Keeps a reference to the JSON and a view of the name, not copies, so both must outlive this
// reader.
JsonObject::JsonObject(const Json& json, std::string_view what) : json_(json), what_(what) {
  if (!json.is_object()) {
    throw FormatError(std::string(what) + ": expected an object, got " + json.dump());
  }
}

const Json* JsonObject::find(std::string_view key) const {
  auto it = json_.find(key);
  if (it == json_.end() || it->is_null()) return nullptr;
  // Points into the JSON object itself, so it is valid only while that object lives and is not
  // changed.
  return &*it;
}

// Never returns, which lets a reader end on this call without a return value, as optionalInteger
// does.
void JsonObject::fail(std::string_view key, std::string_view expected, const Json& got) const {
  throw FormatError(std::string(what_) + "." + std::string(key) + ": expected " + std::string(expected) + ", got " +
                    got.dump());
}

const Json& JsonObject::required(std::string_view key) const {
  const Json* value = find(key);
  if (!value) throw FormatError(std::string(what_) + "." + std::string(key) + ": required");
  return *value;
}

void JsonObject::expectArray(const Json& value, std::string_view key) const {
  if (!value.is_array()) fail(key, "a list", value);
}

std::optional<bool> JsonObject::optionalBoolean(std::string_view key) const {
  const Json* value = find(key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) fail(key, "a boolean", *value);
  return value->get<bool>();
}

// The fallback applies only to a missing or null key; a value of another type has already thrown
// in optionalBoolean.
bool JsonObject::boolean(std::string_view key, bool fallback) const { return optionalBoolean(key).value_or(fallback); }

std::string JsonObject::text(std::string_view key, std::string fallback) const {
  return optionalText(key).value_or(std::move(fallback));
}

std::optional<std::string> JsonObject::optionalText(std::string_view key) const {
  const Json* value = find(key);
  if (!value) return std::nullopt;
  if (!value->is_string()) fail(key, "a text", *value);
  return value->get<std::string>();
}

std::string JsonObject::requiredText(std::string_view key) const {
  // Missing and null both throw here, before the type is looked at.
  const Json& value = required(key);
  if (!value.is_string()) fail(key, "a text", value);
  return value.get<std::string>();
}

Json parseJsonBounded(std::string_view text) {
  // A linear scan for the nesting depth before parsing: brackets inside
  // strings do not count, and an escaped quote does not end a string.
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // The 257th open bracket gives up at once, before the parser has built anything.
      if (++depth > kMaxJsonDepth) return Json(Json::value_t::discarded);
    } else if (c == ']' || c == '}') {
      // Surplus closing brackets can take the depth below zero, but the parser rejects such text
      // at the first of them.
      --depth;
    }
  }
  // The final false turns exceptions off: invalid text comes back as a discarded value, which the
  // caller has to test for.
  return Json::parse(text.begin(), text.end(), nullptr, false);
}

std::optional<std::int64_t> wholeNumber(const Json& value) {
  // Must come before the integer test, which is also true for unsigned numbers; there 2^63 would
  // convert to a negative value instead of being refused.
  if (value.is_number_unsigned()) {
    const std::uint64_t u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_number_float()) return std::nullopt;
  // Cuts first, so the range check sees the value that will be converted: 2.9 becomes 2 and -2.9
  // becomes -2. Infinity and NaN pass through trunc and are refused below.
  const double real = std::trunc(value.get<double>());
  // -2^63 is exact as a double and in range; 2^63 is the first value above it.
  if (!std::isfinite(real) || real < -9223372036854775808.0 || real >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(real);
}

std::optional<std::int64_t> JsonObject::optionalInteger(std::string_view key) const {
  const Json* value = find(key);
  if (!value) return std::nullopt;
  if (auto whole = wholeNumber(*value)) return whole;
  // wholeNumber gives nothing both for a non-number and for one out of range, so the type is
  // tested again to choose the message.
  fail(key, value->is_number() ? "a number in the 64-bit range" : "a number", *value);
}

std::int64_t JsonObject::integer(std::string_view key, std::int64_t fallback) const {
  return optionalInteger(key).value_or(fallback);
}

std::optional<std::int64_t> JsonObject::optionalIntegerIn(std::string_view key, std::int64_t min,
                                                          std::int64_t max) const {
  auto whole = optionalInteger(key);
  if (whole && (*whole < min || *whole > max)) {
    // The lookup can't be null here, because a whole number was just read from the same key.
    fail(key, "a number from " + std::to_string(min) + " to " + std::to_string(max), *find(key));
  }
  return whole;
}

std::int64_t JsonObject::integerIn(std::string_view key, std::int64_t fallback, std::int64_t min,
                                   std::int64_t max) const {
  // Only a stored value is checked against the range; the fallback is returned as given.
  return optionalIntegerIn(key, min, max).value_or(fallback);
}

std::optional<double> JsonObject::optionalReal(std::string_view key) const {
  const Json* value = find(key);
  if (!value) return std::nullopt;
  if (!value->is_number()) fail(key, "a number", *value);
  return value->get<double>();
}

double JsonObject::real(std::string_view key, double fallback) const { return optionalReal(key).value_or(fallback); }

std::vector<std::string> JsonObject::textList(std::string_view key, std::vector<std::string> fallback) const {
  // Tested first because list answers an empty vector for a missing key, which would lose the
  // fallback. A stored empty array still gives an empty list.
  if (!find(key)) return fallback;
  return list<std::string>(key, [&](const Json& item) {
    if (!item.is_string()) fail(key, "a list of texts", item);
    return item.get<std::string>();
  });
}

std::optional<std::vector<std::string>> JsonObject::optionalTextList(std::string_view key) const {
  if (!find(key)) return std::nullopt;
  return textList(key);
}

std::map<std::string, std::string> JsonObject::textMap(std::string_view key,
                                                       std::map<std::string, std::string> fallback) const {
  const Json* value = find(key);
  if (!value) return fallback;
  if (!value->is_object()) fail(key, "an object", *value);
  // Sorted by key, so the order of the stored object is not kept. One value that is not a text
  // throws, and no partial map is returned.
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : value->items()) {
    if (!v.is_string()) fail(key, "an object of texts", v);
    out[k] = v.get<std::string>();
  }
  return out;
}

Json textMapJson(const std::map<std::string, std::string>& map) {
  // Starts as an object so that an empty map is written as {} and not as null.
  Json out = Json::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

}  // namespace norvane
