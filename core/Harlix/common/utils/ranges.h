// Lists of inclusive unsigned ranges read from configuration text: port
// lists, expected HTTP statuses, DSCP values, received byte ranges. The empty
// list stands for every value.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"

namespace harlix::common::utils {

template <std::unsigned_integral T>
struct Range {
  T start = 0;
  T end = 0;  // inclusive
  friend bool operator==(const Range&, const Range&) = default;
};

template <std::unsigned_integral T>
class IntRanges : public std::vector<utils::Range<T>> {
 public:
  using std::vector<utils::Range<T>>::vector;

  // True for the empty list, else when some range holds `v`.
  bool Check(T v) const;
  // "*" for the empty list, else "a" or "a-b" per range joined by "/".
  std::string String() const;
  // Calls `f` for every value of every range, in list order and ascending,
  // until it returns false.
  void Range(const std::function<bool(T)>& f) const;
  // The ranges sorted by start with overlapping and adjacent ones joined.
  IntRanges Merge() &&;
};

// The error every malformed range text fails with.
const Error& ErrIntRanges();

// Reads "80, 443/8000-8080", "[1000-2000]", "*" or "" (every value). At most
// 28 items. A number wider than T is an error.
template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view text);

// Reads one range per item ("80", "8000-8080"); empty items are skipped.
template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRangesFromList(const std::vector<std::string>& items);

extern template class IntRanges<std::uint8_t>;
extern template class IntRanges<std::uint16_t>;
extern template class IntRanges<std::uint32_t>;
extern template class IntRanges<std::uint64_t>;

}  // namespace harlix::common::utils
