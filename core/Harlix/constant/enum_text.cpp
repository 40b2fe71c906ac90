/*
 * Converts between integers and name tables supplied by the caller, indexing directly one way and
 * scanning linearly the other.
 */
#include "Harlix/constant/enum_text.h"

#include <algorithm>

#include "Harlix/common/utils/ascii.h"

namespace harlix::constant {

std::string EnumName(std::span<const std::string_view> names, int v, std::string_view fallback) {
  if (v < 0 || static_cast<size_t>(v) >= names.size()) return std::string(fallback);
  return std::string(names[v]);
}

std::string ToLower(std::string_view s) { return common::utils::AsciiLower(s); }

std::optional<int> EnumValue(std::span<const std::string_view> names, std::string_view text, bool fold_case) {
  // Lowered once before the scan. If two names differ just in case, folding returns the lower
  // index.
  const std::string lowered = fold_case ? ToLower(text) : std::string();
  for (size_t i = 0; i < names.size(); ++i) {
    if (fold_case ? ToLower(names[i]) == lowered : names[i] == text) return static_cast<int>(i);
  }
  return std::nullopt;
}

}  // namespace harlix::constant
