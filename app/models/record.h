// Value-record support for the app's data model: a record declares its fields
// once with NORVANE_RECORD and gets its text form "Name(field: value, ...)",
// a hash that agrees with its defaulted operator==, and copy-with-change.
#pragma once

#include <QDateTime>
#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/enum/enums.h"

namespace norvane {

// Declares the record's fields (in declaration order) and its name.
#define NORVANE_RECORD(Name, ...)                \
  BOOST_DESCRIBE_STRUCT(Name, (), (__VA_ARGS__)) \
  inline constexpr std::string_view recordName(const Name*) { return #Name; }

template <class R>
concept Record = requires(const R* r) {
  { recordName(r) } -> std::convertible_to<std::string_view>;
};

// A fresh random (version 4) UUID in its usual text form: the id of a new rule or script.
std::string newUuidV4();

// A copy of `record` changed by `change` (which receives the copy by reference).
template <class R, class F>
[[nodiscard]] R copyWith(R record, F&& change) {
  std::forward<F>(change)(record);
  return record;
}

// ---- text form ------------------------------------------------------------

void appendText(std::string& out, const std::string& value);
void appendText(std::string& out, bool value);
void appendText(std::string& out, double value);
void appendText(std::string& out, const QDateTime& value);
void appendText(std::string& out, std::chrono::microseconds value);
void appendText(std::string& out, const nlohmann::ordered_json& value);

template <class T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)void appendText(std::string& out, T value) {
  out += std::to_string(value);
}

template <AppEnum E>
void appendText(std::string& out, E value) {
  out += enumText(value);
}

template <class T>
void appendText(std::string& out, const std::optional<T>& value);
template <class T>
void appendText(std::string& out, const std::vector<T>& value);
template <class T>
void appendText(std::string& out, const std::set<T>& value);
template <class K, class V>
void appendText(std::string& out, const std::map<K, V>& value);
template <class K, class V>
void appendText(std::string& out, const std::pair<K, V>& value);
template <Record R>
void appendText(std::string& out, const R& record);

template <class T>
void appendText(std::string& out, const std::optional<T>& value) {
  if (value) {
    appendText(out, *value);
  } else {
    out += "null";
  }
}

template <class Range>
void appendSequence(std::string& out, const Range& range, char open, char close) {
  out += open;
  bool first = true;
  for (const auto& item : range) {
    if (!first) out += ", ";
    first = false;
    appendText(out, item);
  }
  out += close;
}

template <class T>
void appendText(std::string& out, const std::vector<T>& value) {
  appendSequence(out, value, '[', ']');
}

template <class T>
void appendText(std::string& out, const std::set<T>& value) {
  appendSequence(out, value, '{', '}');
}

template <class K, class V>
void appendText(std::string& out, const std::map<K, V>& value) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : value) {
    if (!first) out += ", ";
    first = false;
    appendText(out, k);
    out += ": ";
    appendText(out, v);
  }
  out += '}';
}

template <class K, class V>
void appendText(std::string& out, const std::pair<K, V>& value) {
  appendText(out, value.first);
  out += ": ";
  appendText(out, value.second);
}

template <Record R>
void appendText(std::string& out, const R& record) {
  out += recordName(static_cast<const R*>(nullptr));
  out += '(';
  bool first = true;
  using Members = boost::describe::describe_members<R, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto member) {
    if (!first) out += ", ";
    first = false;
    out += member.name;
    out += ": ";
    appendText(out, record.*member.pointer);
  });
  out += ')';
}

// The text form of any value of the data model ("Rule(id: 1, value: MATCH,DIRECT)").
template <class T>
std::string toText(const T& value) {
  std::string out;
  appendText(out, value);
  return out;
}

// ---- hash -----------------------------------------------------------------

inline void hashCombine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
std::size_t hashOf(const T& value);

template <class T>
void hashInto(std::size_t& seed, const T& value) {
  if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    hashCombine(seed, std::hash<nlohmann::ordered_json>{}(value));
  } else if constexpr (std::is_same_v<T, QDateTime>) {
    hashCombine(seed, std::hash<qint64>{}(value.isValid() ? value.toMSecsSinceEpoch() : -1));
  } else if constexpr (std::is_same_v<T, std::chrono::microseconds>) {
    hashCombine(seed, std::hash<std::int64_t>{}(value.count()));
  } else if constexpr (Record<T>) {
    hashCombine(seed, hashOf(value));
  } else if constexpr (requires {
                         value.has_value();
                         *value;
                       }) {
    hashCombine(seed, value ? 1 : 0);
    if (value) hashInto(seed, *value);
  } else if constexpr (requires {
                         value.first;
                         value.second;
                       }) {
    hashInto(seed, value.first);
    hashInto(seed, value.second);
  } else if constexpr (requires {
                         value.begin();
                         value.end();
                       } &&
                       !std::is_same_v<T, std::string>) {
    // Ordered containers iterate by content, so equal sets and maps hash alike.
    hashCombine(seed, value.size());
    for (const auto& item : value) hashInto(seed, item);
  } else {
    hashCombine(seed, std::hash<T>{}(value));
  }
}

// A hash over the record's type and every field, agreeing with operator==.
template <class T>
std::size_t hashOf(const T& value) {
  std::size_t seed = 0;
  if constexpr (Record<T>) {
    hashCombine(seed, std::hash<std::string_view>{}(recordName(static_cast<const T*>(nullptr))));
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    boost::mp11::mp_for_each<Members>([&](auto member) { hashInto(seed, value.*member.pointer); });
  } else {
    hashInto(seed, value);
  }
  return seed;
}

// std::hash for use in unordered containers: `std::unordered_set<Rule, RecordHash>`.
struct RecordHash {
  template <class T>
  std::size_t operator()(const T& value) const {
    return hashOf(value);
  }
};

}  // namespace norvane
