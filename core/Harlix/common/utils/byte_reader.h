// A bounds-checked reader of length-prefixed binary structures (TLS
// handshake bodies, ECH configurations): any overrun clears `ok` and
// empties the reader, so a parser checks once at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace harlix::common::utils {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> b) : b_(b) {}
  // A big-endian integer of `width` bytes.
  std::uint64_t Int(int width) {
    if (b_.size() < static_cast<std::size_t>(width)) return Bad();
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | b_[static_cast<std::size_t>(i)];
    b_ = b_.subspan(static_cast<std::size_t>(width));
    return v;
  }
  std::span<const std::uint8_t> Take(std::size_t n) {
    if (b_.size() < n) {
      Bad();
      return {};
    }
    auto out = b_.first(n);
    b_ = b_.subspan(n);
    return out;
  }
  // Bytes behind a length of `width` bytes.
  std::span<const std::uint8_t> Prefixed(int width) { return Take(static_cast<std::size_t>(Int(width))); }
  bool Empty() const { return b_.empty(); }
  bool ok = true;

 private:
  std::uint64_t Bad() {
    ok = false;
    b_ = {};
    return 0;
  }
  std::span<const std::uint8_t> b_;
};

}  // namespace harlix::common::utils
