// Words of the app's enumerations: member names, stored (JSON) words, the
// "Enum.member" text form, and lookup of a member from its stored word.
#pragma once

#include <array>
#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace norvane {

// Raised by the JSON readers of the app's records for a value they cannot
// accept: a wrong JSON type, a missing required key or an unknown word.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Declares an enumeration whose members are described (names, order) and
// whose own name is known for the text form "Name.member".
#define NORVANE_ENUM(Name, ...)              \
  BOOST_DEFINE_ENUM_CLASS(Name, __VA_ARGS__) \
  constexpr std::string_view enumTypeName(Name) noexcept { return #Name; }

template <class E>
concept AppEnum = std::is_enum_v<E> && requires(E e) {
  { enumTypeName(e) } -> std::convertible_to<std::string_view>;
};

// Number of members.
template <AppEnum E>
constexpr std::size_t enumCount() {
  return boost::mp11::mp_size<boost::describe::describe_enumerators<E>>::value;
}

// All members in declaration order.
template <AppEnum E>
constexpr std::array<E, enumCount<E>()> enumValues() {
  std::array<E, enumCount<E>()> out{};
  std::size_t i = 0;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) { out[i++] = d.value; });
  return out;
}

// The member's name as declared ("fakeIp").
template <AppEnum E>
constexpr std::string_view enumName(E value) {
  std::string_view name;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
    if (d.value == value) name = d.name;
  });
  return name;
}

// Position of the member in declaration order, from 0.
template <AppEnum E>
constexpr int enumIndex(E value) {
  return static_cast<int>(value);
}

// An enumeration whose stored words differ from its member names declares
// `storedWord(E)` returning the word of a member; the default is the name.
namespace detail {
template <class E>
concept HasStoredWord = requires(E e) {
  { storedWord(e) } -> std::convertible_to<std::string_view>;
};
}  // namespace detail

// The word the member is stored under in JSON ("fake-ip" for DnsMode::fakeIp).
template <AppEnum E>
constexpr std::string_view enumWord(E value) {
  if constexpr (detail::HasStoredWord<E>) {
    return storedWord(value);
  } else {
    return enumName(value);
  }
}

// The member whose stored word equals `word` exactly (letter case counts).
template <AppEnum E>
constexpr std::optional<E> enumFromWord(std::string_view word) {
  for (E value : enumValues<E>()) {
    if (enumWord(value) == word) return value;
  }
  return std::nullopt;
}

// The member whose declared name equals `name` exactly.
template <AppEnum E>
constexpr std::optional<E> enumFromName(std::string_view name) {
  for (E value : enumValues<E>()) {
    if (enumName(value) == name) return value;
  }
  return std::nullopt;
}

// The text form "Mode.rule".
template <AppEnum E>
std::string enumText(E value) {
  std::string out(enumTypeName(value));
  out += '.';
  out += enumName(value);
  return out;
}

// The accepted words of an enumeration quoted and comma-separated, for error texts.
template <AppEnum E>
std::string enumAcceptedWords() {
  std::string out;
  for (E value : enumValues<E>()) {
    if (!out.empty()) out += ", ";
    out += '"';
    out += enumWord(value);
    out += '"';
  }
  return out;
}

// The member for a stored word, or FormatError naming the word and the accepted ones.
template <AppEnum E>
E enumFromWordOrThrow(std::string_view word) {
  if (auto value = enumFromWord<E>(word)) return *value;
  throw FormatError("\"" + std::string(word) + "\" is not a " + std::string(enumTypeName(E{})) +
                    "; accepted: " + enumAcceptedWords<E>());
}

}  // namespace norvane
