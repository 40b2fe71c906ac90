// Table-driven text forms of the engine's small enumerations: a value's name
// by index, and the value a text names (optionally ignoring letter case).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace harlix::constant {

// names[v] for 0 <= v < names.size(), otherwise `fallback`.
std::string EnumName(std::span<const std::string_view> names, int v, std::string_view fallback);

// The index of `text` in `names`; with `fold_case` the text is lowered first
// and compared with the lowered names.
std::optional<int> EnumValue(std::span<const std::string_view> names, std::string_view text, bool fold_case);

// ASCII lower case.
std::string ToLower(std::string_view s);

}  // namespace harlix::constant

namespace harlix::constant {

// Base of the engine's enumerations: a signed integer value that may lie
// outside the named constants, compared by value and written to JSON as its
// text form (D::String()).
template <class D>
struct IntEnum {
  constexpr IntEnum() = default;
  constexpr explicit IntEnum(int v) : value(v) {}
  friend constexpr bool operator==(const D& a, const D& b) { return a.value == b.value; }
  template <class Json>
  friend void to_json(Json& j, const D& d) {
    j = d.String();
  }
  int value = 0;
};

}  // namespace harlix::constant
