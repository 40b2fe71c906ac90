/*
 * Compares a text with a fixed list of words, case included, and applies the same test to
 * environment variables.
 */
#include "Harlix/common/utils/env.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

namespace harlix::common::utils {

bool ParseBoolWord(std::string_view v) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  return std::find(std::begin(kTrue), std::end(kTrue), v) != std::end(kTrue);
}

bool EnvBool(const char* name) {
  const char* v = std::getenv(name);
  // The null test must come first: a string_view cannot be built from a null pointer.
  return v != nullptr && ParseBoolWord(v);
}

}  // namespace harlix::common::utils
