/*
 * Puts HTTP header names into one canonical spelling and looks values up under that spelling, so a
 * lookup matches only entries whose keys were stored the same way.
 */
#include "Harlix/transport/vmess/header.h"

namespace harlix::transport::vmess {
namespace {

bool IsTokenByte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  for (char c : key) {
    if (!IsTokenByte(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A hyphen makes the next letter a capital, so "user-agent" becomes "User-Agent"; the flag
    // starts true for the first letter.
    upper = c == '-';
  }
  return out;
}

std::string HeaderGet(const Header& h, std::string_view key) {
  auto it = h.find(CanonicalHeaderKey(key));
  // An empty list reads like a missing key, which also keeps front() off an empty vector.
  if (it == h.end() || it->second.empty()) return {};
  return it->second.front();
}

}  // namespace harlix::transport::vmess
