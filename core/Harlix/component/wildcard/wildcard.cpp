/*
 * Matches in one loop with a cursor in each string and a single remembered "*", without recursion
 * or allocation. On a mismatch it goes back to the latest "*" only, as an earlier one could not
 * match more.
 */
#include "Harlix/component/wildcard/wildcard.h"

namespace harlix::component::wildcard {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool Match(std::string_view pattern, std::string_view host, bool fold_case) {
  if (pattern.empty()) return host.empty();
  if (pattern == "*") return true;
  std::size_t p = 0, h = 0;
  std::size_t star_p = std::string_view::npos, star_h = 0;
  while (h < host.size()) {
    const char hc = fold_case ? Lower(host[h]) : host[h];
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = ++p;  // first try the empty run
      star_h = h;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == hc)) {
      ++p;
      ++h;
    } else if (star_p != std::string_view::npos) {
      p = star_p;  // the last "*" takes one more byte
      h = ++star_h;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The host is used up, so whatever is left of the pattern must have been "*" alone.
  return p == pattern.size();
}

}  // namespace harlix::component::wildcard
