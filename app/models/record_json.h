// The JSON form of a record, derived from its NORVANE_RECORD field list: each
// field is stored under its name in the record's key case, read with the
// default of a default-made record when its key is missing or null, and
// written in declaration order. The odd field says so once, in the form:
//
//   constexpr auto kForm = jsonForm<Dns>(KeyCase::kebab,
//       field(&Dns::listen).required(),
//       field(&TravineConfig::geoXUrl).named("geox-url").orDefaultOnFailure());
//
//   Dns Dns::fromJson(const Json& json) { return kForm.read(json); }
//   Json Dns::toJson() const { return kForm.write(*this); }
//
// Values are read by their C++ type: bool, text, 64-bit integer (a real is
// cut toward zero, outside the 64-bit range it is refused), real, enumeration
// word, duration (microseconds), kept JSON, nested record (its fromJson and
// toJson), and optionals, lists, sets and text-keyed maps of these. A wrong
// type, an unknown word or a number outside a field's range is a FormatError.
#pragma once

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "app/models/json_read.h"
#include "app/models/record.h"

namespace norvane {

// How a field's name becomes its stored key: "preferH3" stays as it is
// (camel), or becomes "prefer-h3" (kebab) or "prefer_h3" (snake).
enum class KeyCase { camel, kebab, snake };

std::string storedKey(std::string_view name, KeyCase keyCase);

// One field's departures from the defaults. Built with field(&R::member) and
// the chained setters below.
template <class R, class T>
struct JsonField {
  // Reads the field from the object; called whether or not the key is there.
  using Reader = T (*)(const JsonObject& object, std::string_view key, const T& fallback);
  using Writer = Json (*)(const T& value);

  T R::*member = nullptr;
  std::string_view key{};
  bool isRequired = false;
  bool isStored = true;
  bool isSafe = false;
  bool hasRange = false;
  std::int64_t min = 0;
  std::int64_t max = 0;
  Reader reader = nullptr;
  Writer writer = nullptr;

  // Stored under `storedKey` instead of the name in the record's key case.
  constexpr JsonField named(std::string_view storedKey) const {
    JsonField out = *this;
    out.key = storedKey;
    return out;
  }
  // A missing or null key is a FormatError instead of the default.
  constexpr JsonField required() const {
    JsonField out = *this;
    out.isRequired = true;
    return out;
  }
  // Neither read (it keeps its default) nor written.
  constexpr JsonField notStored() const {
    JsonField out = *this;
    out.isStored = false;
    return out;
  }
  // A nested record that fails to read gives the field's default; a value
  // that is not an object is still a FormatError.
  constexpr JsonField orDefaultOnFailure() const {
    JsonField out = *this;
    out.isSafe = true;
    return out;
  }
  // Integers (of the field, its optional, list elements or duration count)
  // must lie in [lo, hi].
  constexpr JsonField within(std::int64_t lo, std::int64_t hi) const {
    JsonField out = *this;
    out.hasRange = true;
    out.min = lo;
    out.max = hi;
    return out;
  }
  constexpr JsonField reads(Reader read) const {
    JsonField out = *this;
    out.reader = read;
    return out;
  }
  constexpr JsonField writes(Writer write) const {
    JsonField out = *this;
    out.writer = write;
    return out;
  }
};

template <class R, class T>
constexpr JsonField<R, T> field(T R::*member) {
  return JsonField<R, T>{.member = member};
}

namespace record_json {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsSet : std::false_type {};
template <class T>
struct IsSet<std::set<T>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class T>
struct IsTextMap<std::map<std::string, T>> : std::true_type {};
// Key-value pairs kept in their order, stored as one JSON object (the app's
// JSON keeps an object's keys in order).
template <class T>
struct IsOrderedTextMap : std::false_type {};
template <class T>
struct IsOrderedTextMap<std::vector<std::pair<std::string, T>>> : std::true_type {};

struct Range {
  bool on = false;
  std::int64_t min = 0;
  std::int64_t max = 0;
};

std::int64_t readInteger(const JsonObject& o, std::string_view key, const Json& value, Range range);

// Whether values of type T are read and written without a field's own reader and writer.
template <class T>
constexpr bool hasDefaultForm() {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_same_v<T, std::int64_t> ||
                std::is_same_v<T, double> || AppEnum<T> || std::is_same_v<T, Json> ||
                std::is_same_v<T, std::chrono::microseconds> || Record<T>) {
    return true;
  } else if constexpr (IsOrderedTextMap<T>::value) {
    return hasDefaultForm<typename T::value_type::second_type>();
  } else if constexpr (IsOptional<T>::value || IsVector<T>::value || IsSet<T>::value) {
    return hasDefaultForm<typename T::value_type>();
  } else if constexpr (IsTextMap<T>::value) {
    return hasDefaultForm<typename T::mapped_type>();
  } else {
    return false;
  }
}

// A nested record through its own reader, which takes the value or a pointer to it.
template <class T>
T readNested(const Json& value) {
  if constexpr (requires { T::fromJson(value); }) {
    return T::fromJson(value);
  } else {
    return T::fromJson(&value);
  }
}

// One present, non-null value of type T.
template <class T>
T readValue(const JsonObject& o, std::string_view key, const Json& value, Range range) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) o.fail(key, "a boolean", value);
    return value.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) o.fail(key, "a text", value);
    return value.get<std::string>();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return readInteger(o, key, value, range);
  } else if constexpr (std::is_same_v<T, double>) {
    if (!value.is_number()) o.fail(key, "a number", value);
    return value.get<double>();
  } else if constexpr (AppEnum<T>) {
    return o.wordOf<T>(value, key);
  } else if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::chrono::microseconds>) {
    return std::chrono::microseconds(readInteger(o, key, value, range));
  } else if constexpr (IsOptional<T>::value) {
    return T(readValue<typename T::value_type>(o, key, value, range));
  } else if constexpr (IsOrderedTextMap<T>::value) {
    if (!value.is_object()) o.fail(key, "an object", value);
    T out;
    for (const auto& [k, v] : value.items())
      out.emplace_back(k, readValue<typename T::value_type::second_type>(o, key, v, range));
    return out;
  } else if constexpr (IsVector<T>::value || IsSet<T>::value) {
    if (!value.is_array()) o.fail(key, "a list", value);
    T out;
    for (const Json& item : value) {
      if constexpr (IsVector<T>::value) {
        out.push_back(readValue<typename T::value_type>(o, key, item, range));
      } else {
        out.insert(readValue<typename T::value_type>(o, key, item, range));
      }
    }
    return out;
  } else if constexpr (IsTextMap<T>::value) {
    if (!value.is_object()) o.fail(key, "an object", value);
    T out;
    for (const auto& [k, v] : value.items()) out[k] = readValue<typename T::mapped_type>(o, key, v, range);
    return out;
  } else {
    static_assert(Record<T>);
    return readNested<T>(value);
  }
}

template <class T>
Json writeValue(const T& value) {
  if constexpr (std::is_same_v<T, std::chrono::microseconds>) {
    return Json(value.count());
  } else if constexpr (IsOptional<T>::value) {
    return value ? writeValue(*value) : Json(nullptr);
  } else if constexpr (IsOrderedTextMap<T>::value) {
    Json out = Json::object();
    for (const auto& [k, v] : value) out[k] = writeValue(v);
    return out;
  } else if constexpr (IsVector<T>::value || IsSet<T>::value) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(writeValue(item));
    return out;
  } else if constexpr (IsTextMap<T>::value) {
    Json out = Json::object();
    for (const auto& [k, v] : value) out[k] = writeValue(v);
    return out;
  } else if constexpr (Record<T>) {
    return value.toJson();
  } else {
    return Json(value);
  }
}

template <class M>
struct MemberType;
template <class R, class T>
struct MemberType<T R::*> {
  using type = T;
};

}  // namespace record_json

// The JSON form of record R: its key case and the fields that depart from the defaults.
template <Record R, class... F>
class JsonForm {
 public:
  using Members = boost::describe::describe_members<R, boost::describe::mod_public>;

  constexpr JsonForm(KeyCase keyCase, F... fields) : keyCase_(keyCase), fields_(fields...) {
    // Every departure names a field of the list, so a misspelt one does not
    // pass unnoticed (a constant form fails to compile).
    std::apply([&](const auto&... f) { (check(f), ...); }, fields_);
    // A stored field of a type without a default form has its own reader and writer.
    boost::mp11::mp_for_each<Members>([&](auto member) {
      using T = typename record_json::MemberType<std::remove_cv_t<decltype(member.pointer)>>::type;
      if constexpr (!record_json::hasDefaultForm<T>()) {
        const auto rule = ruleFor(member.pointer);
        if (rule.isStored && (!rule.reader || !rule.writer)) {
          throw std::logic_error("a field of this type needs its own reader and writer");
        }
      }
    });
  }

  // Throws FormatError for a value that is not an object or a field it cannot accept.
  R read(const Json& json) const {
    const JsonObject object(json, recordName(static_cast<const R*>(nullptr)));
    R out{};
    boost::mp11::mp_for_each<Members>([&](auto member) {
      const auto rule = ruleFor(member.pointer);
      if (!rule.isStored) return;
      const std::string key = keyOf(rule, member.name);
      out.*member.pointer = readField(object, key, rule, out.*member.pointer);
    });
    return out;
  }

  Json write(const R& record) const {
    Json out = Json::object();
    boost::mp11::mp_for_each<Members>([&](auto member) {
      const auto rule = ruleFor(member.pointer);
      if (!rule.isStored) return;
      const auto& value = record.*member.pointer;
      using T = std::remove_cvref_t<decltype(value)>;
      if constexpr (record_json::hasDefaultForm<T>()) {
        out[keyOf(rule, member.name)] = rule.writer ? rule.writer(value) : record_json::writeValue(value);
      } else {
        out[keyOf(rule, member.name)] = rule.writer(value);  // the form's check demands a writer
      }
    });
    return out;
  }

 private:
  template <class T>
  static constexpr void check(const JsonField<R, T>& f) {
    bool found = false;
    boost::mp11::mp_for_each<Members>([&](auto member) {
      if constexpr (std::is_same_v<std::remove_cv_t<decltype(member.pointer)>, T R::*>) {
        if (member.pointer == f.member) found = true;
      }
    });
    if (!found) throw std::logic_error("a JSON field rule names no field of the record");
  }

  template <class T>
  constexpr JsonField<R, T> ruleFor(T R::*member) const {
    JsonField<R, T> out{.member = member};
    std::apply(
        [&](const auto&... f) {
          [[maybe_unused]] auto take = [&](const auto& rule) {
            if constexpr (std::is_same_v<std::decay_t<decltype(rule)>, JsonField<R, T>>) {
              if (rule.member == member) out = rule;
            }
          };
          (take(f), ...);
        },
        fields_);
    return out;
  }

  template <class T>
  std::string keyOf(const JsonField<R, T>& rule, std::string_view name) const {
    return rule.key.empty() ? storedKey(name, keyCase_) : std::string(rule.key);
  }

  template <class T>
  static T readField(const JsonObject& o, std::string_view key, const JsonField<R, T>& rule, const T& fallback) {
    if (rule.reader) return rule.reader(o, key, fallback);
    if constexpr (!record_json::hasDefaultForm<T>()) {
      return fallback;  // not reached: the form's check demands a reader
    } else {
      return readDefault(o, key, rule, fallback);
    }
  }

  template <class T>
  static T readDefault(const JsonObject& o, std::string_view key, const JsonField<R, T>& rule, const T& fallback) {
    const Json* value = rule.isRequired ? &o.required(key) : o.find(key);
    if (!value) return fallback;
    const record_json::Range range{rule.hasRange, rule.min, rule.max};
    if (rule.isSafe) {
      if (!value->is_object()) o.fail(key, "an object", *value);
      auto part = tryRead([&] { return record_json::readValue<T>(o, key, *value, range); });
      return part ? std::move(*part) : fallback;
    }
    return record_json::readValue<T>(o, key, *value, range);
  }

  KeyCase keyCase_;
  std::tuple<F...> fields_;
};

template <Record R, class... F>
constexpr JsonForm<R, F...> jsonForm(KeyCase keyCase, F... fields) {
  return JsonForm<R, F...>(keyCase, fields...);
}

}  // namespace norvane
