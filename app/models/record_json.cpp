/*
 * Holds the parts of the record forms that need no template: turning field names into stored keys
 * and reading integers with their range check.
 */
#include "app/models/record_json.h"

namespace norvane {

std::string storedKey(std::string_view name, KeyCase keyCase) {
  if (keyCase == KeyCase::camel) return std::string(name);
  const char separator = keyCase == KeyCase::kebab ? '-' : '_';
  std::string out;
  out.reserve(name.size() + 4);
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') {
      // No separator goes before a leading capital. In kebab case "geoXUrl" becomes "geo-x-url",
      // as each capital starts a new part.
      if (!out.empty()) out += separator;
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

namespace record_json {

std::int64_t readInteger(const JsonObject& o, std::string_view key, const Json& value, Range range) {
  const auto whole = wholeNumber(value);
  // The next lines read `whole` unchecked, so they rely on fail throwing.
  if (!whole) o.fail(key, value.is_number() ? "a number in the 64-bit range" : "a number", value);
  if (range.on && (*whole < range.min || *whole > range.max)) {
    o.fail(key, "a number from " + std::to_string(range.min) + " to " + std::to_string(range.max), value);
  }
  return *whole;
}

}  // namespace record_json
}  // namespace norvane
