/*
 * Maps A to Z onto a to z by their distance from 'A' and passes other bytes through, independent
 * of the locale.
 */
#include "Harlix/common/utils/ascii.h"

#include <algorithm>

namespace harlix::common::utils {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Sizes are compared first, since std::equal reads as many bytes of `b` as `a` has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

}  // namespace harlix::common::utils
