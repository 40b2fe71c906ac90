// VM2 … VM5: value tuples of two to five members (a, b, c, d, e), compared and
// hashed by content, for watching several settings at once.
#pragma once

#include <string>
#include <tuple>

#include "app/models/record.h"

namespace norvane {

// The type's name as the text form shows it ("int", "String", "List<String>").
template <class T>
std::string typeLabel();

namespace detail {
// A class template, because the containers below need partial specialisation and function
// templates do not allow it. Container labels ask typeLabel for their element, so nesting unfolds
// from the outside in: an optional vector of int gives "List<int>?".
template <class T>
struct TypeLabel {
  static std::string get() {
    // Must come before the integral test, since bool is an integral type too and would otherwise
    // be labelled "int".
    if constexpr (std::is_same_v<T, bool>) {
      return "bool";
    } else if constexpr (std::is_integral_v<T>) {
      return "int";
    } else if constexpr (std::is_floating_point_v<T>) {
      return "double";
    } else if constexpr (std::is_same_v<T, std::string>) {
      return "String";
    } else if constexpr (AppEnum<T>) {
      return std::string(enumTypeName(T{}));
    } else {
      // A type that fits none of the branches stops the build here with a readable message.
      static_assert(Record<T>, "no text label for this type");
      // No record is constructed: the null pointer just carries the type, so recordName must not
      // read through it.
      return std::string(recordName(static_cast<const T*>(nullptr)));
    }
  }
};
template <class T>
struct TypeLabel<std::optional<T>> {
  static std::string get() { return typeLabel<T>() + "?"; }
};
template <class T>
struct TypeLabel<std::vector<T>> {
  static std::string get() { return "List<" + typeLabel<T>() + ">"; }
};
template <class T>
struct TypeLabel<std::set<T>> {
  static std::string get() { return "Set<" + typeLabel<T>() + ">"; }
};
template <class K, class V>
struct TypeLabel<std::map<K, V>> {
  static std::string get() { return "Map<" + typeLabel<K>() + ", " + typeLabel<V>() + ">"; }
};

// Shared by the tuples: "VM2<int, String>(a: 1, b: x)".
template <class... M>
void appendTuple(std::string& out, std::string_view name, const M&... members) {
  out += name;
  out += '<';
  // Empty only before the first label, which is how the fold below knows when to leave out the
  // comma.
  std::string types;
  ((types += (types.empty() ? "" : ", ") + typeLabel<M>()), ...);
  out += types + ">(";
  // Sets the upper limit of five members; a larger tuple needs another name here, or the index
  // would run past the array.
  const char* names[] = {"a", "b", "c", "d", "e"};
  std::size_t i = 0;
  // The comma fold below calls this from left to right, so i pairs the values with their names in
  // declaration order.
  auto member = [&](const auto& value) {
    if (i) out += ", ";
    out += names[i++];
    out += ": ";
    appendText(out, value);
  };
  (member(members), ...);
  out += ')';
}
}  // namespace detail

// TypeLabel and this function call each other, which is why it is declared at the top and defined
// only here.
template <class T>
std::string typeLabel() {
  return detail::TypeLabel<T>::get();
}

// Defines the text form and the hash for one tuple template. Rest lets the same text serve all
// sizes: it is empty for VM2 and holds three types for VM5. The hash starts from the template's
// name and then takes in the members in tie order.
#define NORVANE_VALUE_TUPLE(Name, ...)                                                     \
  template <class A, class B, class... Rest>                                               \
  void appendText(std::string& out, const Name<A, B, Rest...>& v) {                        \
    std::apply([&](const auto&... m) { detail::appendTuple(out, #Name, m...); }, v.tie()); \
  }                                                                                        \
  template <class A, class B, class... Rest>                                               \
  std::size_t hashValue(const Name<A, B, Rest...>& v) {                                    \
    std::size_t seed = std::hash<std::string_view>{}(#Name);                               \
    std::apply([&](const auto&... m) { (hashInto(seed, m), ...); }, v.tie());              \
    return seed;                                                                           \
  }

// tie returns references to the members, so its result must not outlive the object; the functions
// generated by the macro use it at once. The larger tuples work the same way.
template <class A, class B>
struct VM2 {
  A a;
  B b;
  auto tie() const { return std::tie(a, b); }
  bool operator==(const VM2&) const = default;
};
template <class A, class B, class C>
struct VM3 {
  A a;
  B b;
  C c;
  auto tie() const { return std::tie(a, b, c); }
  bool operator==(const VM3&) const = default;
};
template <class A, class B, class C, class D>
struct VM4 {
  A a;
  B b;
  C c;
  D d;
  auto tie() const { return std::tie(a, b, c, d); }
  bool operator==(const VM4&) const = default;
};
template <class A, class B, class C, class D, class E>
struct VM5 {
  A a;
  B b;
  C c;
  D d;
  E e;
  auto tie() const { return std::tie(a, b, c, d, e); }
  bool operator==(const VM5&) const = default;
};

// Has to follow the structs, since the expansion names them.
NORVANE_VALUE_TUPLE(VM2)
NORVANE_VALUE_TUPLE(VM3)
NORVANE_VALUE_TUPLE(VM4)
NORVANE_VALUE_TUPLE(VM5)

#undef NORVANE_VALUE_TUPLE

}  // namespace norvane
