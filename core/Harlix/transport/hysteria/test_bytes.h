// Hex text to bytes and back, for the byte vectors of the tests.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harlix::transport::hysteria::testing {

// Converts between lowercase hex text and bytes for tests, and views text as bytes without
// copying. FromHex pairs hex digits even across characters it skips and drops an unpaired last
// digit.
inline std::vector<std::byte> FromHex(std::string_view hex) {
  std::vector<std::byte> out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      continue;  // spaces group the bytes
    }
    if (hi < 0) {
      hi = v;
    } else {
      // The shift binds tighter than the or: '4' then '1' gives 4 << 4 | 1 = 0x41.
      out.push_back(static_cast<std::byte>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string ToHex(std::span<const std::byte> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::byte x : b) {
    s += kDigits[static_cast<unsigned>(x) >> 4];
    s += kDigits[static_cast<unsigned>(x) & 15];
  }
  return s;
}

// The result views the characters of `s`, so they must outlive it; a string literal does.
inline std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

}  // namespace harlix::transport::hysteria::testing
