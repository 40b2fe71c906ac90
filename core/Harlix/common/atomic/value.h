// Typed atomic holders that can also be written to and read from JSON and
// YAML: a flag, a 64-bit integer, a whole immutable value of any type, and an
// enumeration kept as a 32-bit integer. A failed decode returns the decoder's
// error and leaves the held value as it was.
#pragma once

#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "Harlix/common/atomic/shared_value.h"
#include "Harlix/common/errors/error.h"

namespace harlix::common::atomic {

// Decodes JSON text into a T; a syntax or type error becomes the returned error.
template <class T>
Result<T> DecodeJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text).get<T>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(e.what(), ErrorKind::kInvalid));
  }
}

template <class T>
Result<T> DecodeYAML(const YAML::Node& node) {
  try {
    return node.as<T>();
  } catch (const YAML::Exception& e) {
    return Fail(Error::New(e.what(), ErrorKind::kInvalid));
  }
}

// Stores a decoded value into `holder`, or returns the decode error.
template <class T, class Holder>
Error StoreDecoded(Result<T> v, Holder& holder) {
  if (!v) return v.error();
  holder.Store(std::move(*v));
  return {};
}

class Bool {
 public:
  Bool() = default;
  explicit Bool(bool v) : v_(v) {}
  bool Load() const { return v_.load(); }
  void Store(bool v) { v_.store(v); }
  bool Swap(bool v) { return v_.exchange(v); }
  bool CompareAndSwap(bool old_v, bool new_v) { return v_.compare_exchange_strong(old_v, new_v); }
  // "true" or "false".
  std::string String() const { return Load() ? "true" : "false"; }
  std::string MarshalJSON() const { return String(); }
  Error UnmarshalJSON(std::string_view text) { return StoreDecoded(DecodeJSON<bool>(text), *this); }
  YAML::Node MarshalYAML() const { return YAML::Node(Load()); }
  Error UnmarshalYAML(const YAML::Node& node) { return StoreDecoded(DecodeYAML<bool>(node), *this); }

 private:
  std::atomic<bool> v_{false};
};

class Int64 {
 public:
  Int64() = default;
  explicit Int64(std::int64_t v) : v_(v) {}
  std::int64_t Load() const { return v_.load(); }
  void Store(std::int64_t v) { v_.store(v); }
  std::int64_t Swap(std::int64_t v) { return v_.exchange(v); }
  bool CompareAndSwap(std::int64_t old_v, std::int64_t new_v) { return v_.compare_exchange_strong(old_v, new_v); }
  // Each returns the new value.
  std::int64_t Add(std::int64_t d) { return v_.fetch_add(d) + d; }
  // Each returns the old value.
  std::int64_t And(std::int64_t mask) { return v_.fetch_and(mask); }
  std::int64_t Or(std::int64_t mask) { return v_.fetch_or(mask); }
  // Decimal.
  std::string String() const { return std::to_string(Load()); }
  std::string MarshalJSON() const { return String(); }
  Error UnmarshalJSON(std::string_view text) { return StoreDecoded(DecodeJSON<std::int64_t>(text), *this); }
  YAML::Node MarshalYAML() const { return YAML::Node(Load()); }
  Error UnmarshalYAML(const YAML::Node& node) { return StoreDecoded(DecodeYAML<std::int64_t>(node), *this); }

 private:
  std::atomic<std::int64_t> v_{0};
};

// One atomic reference to an immutable box holding a T; no box reads as T{}.
// Every store makes a new box, so a reader never sees a half-written value.
// For shared pointers to interfaces, equality is identity of the object.
template <class T>
class TypedValue {
 public:
  TypedValue() = default;
  explicit TypedValue(T v) { Store(std::move(v)); }

  T Load() const {
    auto box = box_.LoadBox();
    return box ? *box : T{};
  }
  // The value and whether one was ever stored.
  std::pair<T, bool> LoadOk() const {
    auto box = box_.LoadBox();
    return box ? std::pair<T, bool>(*box, true) : std::pair<T, bool>(T{}, false);
  }
  void Store(T v) { box_.StoreBox(std::make_shared<const T>(std::move(v))); }
  T Swap(T v) {
    auto old = box_.SwapBox(std::make_shared<const T>(std::move(v)));
    return old ? *old : T{};
  }
  // Replaces the value with `new_v` when it equals `old_v`.
  bool CompareAndSwap(const T& old_v, T new_v) {
    return box_.ReplaceIf([&](const std::shared_ptr<const T>& box) { return (box ? *box : T{}) == old_v; },
                          std::make_shared<const T>(std::move(new_v)));
  }

  std::string MarshalJSON() const { return nlohmann::json(Load()).dump(); }
  Error UnmarshalJSON(std::string_view text) { return StoreDecoded(DecodeJSON<T>(text), *this); }
  YAML::Node MarshalYAML() const { return YAML::Node(Load()); }
  Error UnmarshalYAML(const YAML::Node& node) { return StoreDecoded(DecodeYAML<T>(node), *this); }

 private:
  SharedValue<T> box_;
};

// An enumeration's value held as one atomic signed 32-bit integer.
template <class E>
class Int32Enum {
 public:
  Int32Enum() = default;
  explicit Int32Enum(E v) : v_(ToInt(v)) {}
  E Load() const { return FromInt(v_.load()); }
  void Store(E v) { v_.store(ToInt(v)); }
  E Swap(E v) { return FromInt(v_.exchange(ToInt(v))); }
  bool CompareAndSwap(E old_v, E new_v) {
    std::int32_t expected = ToInt(old_v);
    return v_.compare_exchange_strong(expected, ToInt(new_v));
  }

 private:
  // Plain enums convert directly; the engine's enumeration records hold `value`.
  static std::int32_t ToInt(E v) {
    if constexpr (std::is_enum_v<E>) {
      return static_cast<std::int32_t>(v);
    } else {
      return static_cast<std::int32_t>(v.value);
    }
  }
  static E FromInt(std::int32_t v) {
    if constexpr (std::is_enum_v<E>) {
      return static_cast<E>(v);
    } else {
      return E(static_cast<int>(v));
    }
  }
  std::atomic<std::int32_t> v_{0};
};

}  // namespace harlix::common::atomic
