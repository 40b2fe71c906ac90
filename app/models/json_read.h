// Reading the app's records from JSON objects: defaults for missing or null
// keys only, FormatError for a value of the wrong type or an unknown word.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/enum/enum_json.h"
#include "app/enum/enum_words.h"

namespace norvane {

using Json = nlohmann::ordered_json;

// A JSON value that a coroutine answers inside an Outcome. Wrapped: JSON
// converts from almost anything, which leaves a bare expected of JSON
// unusable as a coroutine's result.
struct JsonTree {
  JsonTree() = default;
  explicit JsonTree(Json value) : json(std::move(value)) {}
  Json json;
  bool operator==(const JsonTree&) const = default;
};

// A JSON number as a 64-bit integer (a real is cut towards zero); nothing
// when it is not a number or lies outside the 64-bit range, so that no
// stored value converts with undefined behaviour.
std::optional<std::int64_t> wholeNumber(const Json& value);

inline constexpr std::int64_t kMaxPort = 65535;
inline constexpr std::int64_t kMaxColor = 0xFFFFFFFF;  // 32-bit ARGB
inline constexpr std::int64_t kMaxInt64 = INT64_MAX;

// Deepest nesting of arrays and objects a stored JSON text may have. Values
// are copied and compared recursively, so a deeper text is refused as
// unreadable instead of exhausting the stack later.
inline constexpr int kMaxJsonDepth = 256;

// Parses `text` as JSON; a discarded value when it is no JSON or nests deeper
// than kMaxJsonDepth.
Json parseJsonBounded(std::string_view text);

// A JSON object being read as one record; `what` names the record in errors.
class JsonObject {
 public:
  JsonObject(const Json& json, std::string_view what);

  // The value under `key`, or nullptr when the key is missing or null.
  const Json* find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }

  bool boolean(std::string_view key, bool fallback) const;
  std::optional<bool> optionalBoolean(std::string_view key) const;
  std::string text(std::string_view key, std::string fallback) const;
  std::optional<std::string> optionalText(std::string_view key) const;
  std::string requiredText(std::string_view key) const;
  // Any JSON number; a real is truncated toward zero.
  std::int64_t integer(std::string_view key, std::int64_t fallback) const;
  std::optional<std::int64_t> optionalInteger(std::string_view key) const;
  // As above, and FormatError unless min ≤ value ≤ max (ports, colours, durations).
  std::int64_t integerIn(std::string_view key, std::int64_t fallback, std::int64_t min, std::int64_t max) const;
  std::optional<std::int64_t> optionalIntegerIn(std::string_view key, std::int64_t min, std::int64_t max) const;
  double real(std::string_view key, double fallback) const;
  std::optional<double> optionalReal(std::string_view key) const;
  std::vector<std::string> textList(std::string_view key, std::vector<std::string> fallback = {}) const;
  std::optional<std::vector<std::string>> optionalTextList(std::string_view key) const;
  std::map<std::string, std::string> textMap(std::string_view key,
                                             std::map<std::string, std::string> fallback = {}) const;

  template <AppEnum E>
  E word(std::string_view key, E fallback) const {
    const Json* value = find(key);
    return value ? wordOf<E>(*value, key) : fallback;
  }

  template <AppEnum E>
  std::optional<E> optionalWord(std::string_view key) const {
    const Json* value = find(key);
    if (!value) return std::nullopt;
    return wordOf<E>(*value, key);
  }

  template <AppEnum E>
  E requiredWord(std::string_view key) const {
    return wordOf<E>(required(key), key);
  }

  // A list whose elements are read by `read` (which receives each element).
  template <class T, class F>
  std::vector<T> list(std::string_view key, F read) const {
    std::vector<T> out;
    const Json* value = find(key);
    if (!value) return out;
    expectArray(*value, key);
    for (const Json& item : *value) out.push_back(read(item));
    return out;
  }

  // A list of enumeration words collected into a set.
  template <AppEnum E>
  std::set<E> wordSet(std::string_view key) const {
    std::set<E> out;
    for (E value : list<E>(key, [&](const Json& item) { return wordOf<E>(item, key); })) out.insert(value);
    return out;
  }

  const Json& required(std::string_view key) const;
  [[noreturn]] void fail(std::string_view key, std::string_view expected, const Json& got) const;

  // `value` (found under `key`) as a member of E by its stored word.
  template <AppEnum E>
  E wordOf(const Json& value, std::string_view key) const {
    if (!value.is_string()) fail(key, "a text", value);
    try {
      return enumFromWordOrThrow<E>(value.get_ref<const std::string&>());
    } catch (const FormatError& e) {
      throw FormatError(std::string(what_) + "." + std::string(key) + ": " + e.what());
    }
  }

 private:
  void expectArray(const Json& value, std::string_view key) const;

  const Json& json_;
  std::string_view what_;
};

// Reads a record with `read`, turning any reading failure into its message.
template <class F>
auto tryRead(F&& read) -> std::expected<decltype(read()), std::string> {
  try {
    return read();
  } catch (const FormatError& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Writers' helpers: null for none, else the value.
template <class T>
Json jsonOrNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A text map as a JSON object.
Json textMapJson(const std::map<std::string, std::string>& map);

// A list of records as a JSON array of their objects.
template <class T>
Json recordListJson(const std::vector<T>& records) {
  Json out = Json::array();
  for (const T& record : records) out.push_back(record.toJson());
  return out;
}

}  // namespace norvane
