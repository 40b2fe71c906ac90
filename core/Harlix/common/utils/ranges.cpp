/*
 * Parses texts such as "80/443,1000-2000" into lists of inclusive ranges of an unsigned type, and
 * tests, prints, walks and merges them. A text is split at commas and slashes, each item at its
 * dash, and each bound is read and checked against the type's limit. The first bad item fails the
 * whole parse. An empty list stands for "*": Check accepts every value for it and String prints it
 * that way.
 */
#include "Harlix/common/utils/ranges.h"

#include <algorithm>
#include <charconv>

#include "Harlix/common/errors/format.h"

namespace harlix::common::utils {
namespace {

constexpr size_t kMaxRangeItems = 28;

std::string_view TrimBlank(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Removes leading and trailing "[", "]" and blanks.
std::string_view TrimBracketsAndBlanks(std::string_view s) {
  auto junk = [](char c) { return c == '[' || c == ']' || c == ' '; };
  while (!s.empty() && junk(s.front())) s.remove_prefix(1);
  while (!s.empty() && junk(s.back())) s.remove_suffix(1);
  return s;
}

// Brackets and spaces are stripped from each bound, so "[80-90]" arrives as "[80" and "90]" and
// still reads as 80 and 90. An empty bound is an error, which also refuses "-5" and "5-".
template <class T>
Result<T> ParseBound(std::string_view part) {
  part = TrimBracketsAndBlanks(part);
  // Read at 64 bits whatever T is, so that 300 for an 8-bit range is reported as larger than 255
  // and not as unreadable.
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  // from_chars stops at the first character that is no digit, so the end is compared too: "12a" is
  // refused.
  if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return Fail(ErrIntRanges());
  if (n > std::numeric_limits<T>::max()) {
    return Fail(Errorf("%w, %d is larger than %d", ErrIntRanges(), n, std::uint64_t{std::numeric_limits<T>::max()}));
  }
  return static_cast<T>(n);
}

template <class T>
Result<utils::Range<T>> ParseItem(std::string_view item) {
  std::vector<std::string_view> parts;
  for (size_t pos = 0;;) {
    size_t dash = item.find('-', pos);
    parts.push_back(item.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos));
    if (dash == std::string_view::npos) break;
    pos = dash + 1;
  }
  // "1-2-3" splits into three parts and is refused.
  if (parts.size() > 2) return Fail(ErrIntRanges());
  auto a = ParseBound<T>(parts[0]);
  if (!a) return Fail(a.error());
  // A single number is a range of one value.
  if (parts.size() == 1) return utils::Range<T>{*a, *a};
  auto b = ParseBound<T>(parts[1]);
  if (!b) return Fail(b.error());
  // Bounds may come in either order: "10-5" gives 5 to 10, so start <= end holds for each parsed
  // range.
  return utils::Range<T>{std::min(*a, *b), std::max(*a, *b)};
}

template <class T>
Result<IntRanges<T>> ParseItems(const std::vector<std::string_view>& items) {
  IntRanges<T> out;
  for (auto item : items) {
    // Empty items are skipped, so "80,,443" gives two ranges.
    if (item.empty()) continue;
    auto r = ParseItem<T>(item);
    if (!r) return Fail(r.error());
    out.push_back(*r);
  }
  return out;
}

}  // namespace

const Error& ErrIntRanges() {
  static const Error err = Error::New("intRanges error", ErrorKind::kInvalid);
  return err;
}

template <std::unsigned_integral T>
bool IntRanges<T>::Check(T v) const {
  if (this->empty()) return true;
  return std::any_of(this->begin(), this->end(), [v](const auto& r) { return r.start <= v && v <= r.end; });
}

template <std::unsigned_integral T>
std::string IntRanges<T>::String() const {
  if (this->empty()) return "*";
  std::string out;
  for (const auto& r : *this) {
    if (!out.empty()) out += '/';
    out += std::to_string(r.start);
    if (r.start != r.end) out += "-" + std::to_string(r.end);
  }
  return out;
}

// Visits ranges in list order and stops as soon as `f` returns false; a value in two overlapping
// ranges is visited twice. For an empty list `f` is not called.
template <std::unsigned_integral T>
void IntRanges<T>::Range(const std::function<bool(T)>& f) const {
  for (const auto& r : *this) {
    for (T v = r.start;; ++v) {
      if (!f(v)) return;
      if (v == r.end) break;  // also stops at the type's largest value instead of wrapping
    }
  }
}

// Joins overlapping and adjacent ranges in place and gives the storage away, hence the rvalue
// qualifier. 8-9, 1-3, 4-6 sorts to 1-3, 4-6, 8-9 and ends as 1-6, 8-9.
template <std::unsigned_integral T>
IntRanges<T> IntRanges<T>::Merge() && {
  // Returned early because the resize at the end keeps at least one range.
  if (this->empty()) return std::move(*this);
  std::sort(this->begin(), this->end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  // Ranges up to `cur` are finished except the last, which may still grow; `cur` stays below `i`,
  // so no unread range is overwritten.
  size_t cur = 0;
  for (size_t i = 1; i < this->size(); ++i) {
    auto& c = (*this)[cur];
    const auto& r = (*this)[i];
    // A new range starts only when at least one value lies between the two. The first test keeps
    // c.end + 1 from wrapping to 0; a range that ends at the type's maximum absorbs all later
    // ones.
    if (c.end < std::numeric_limits<T>::max() && c.end + 1 < r.start) {
      (*this)[++cur] = r;
    } else if (r.end > c.end) {
      c.end = r.end;
    }
  }
  this->resize(cur + 1);
  return std::move(*this);
}

template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view text) {
  text = TrimBlank(text);
  if (text.empty() || text == "*") return IntRanges<T>{};
  std::vector<std::string_view> items;
  for (size_t pos = 0;;) {
    size_t sep = text.find_first_of(",/", pos);
    items.push_back(text.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos));
    if (sep == std::string_view::npos) break;
    pos = sep + 1;
  }
  // Empty items count towards the limit, since they are dropped only later in ParseItems.
  if (items.size() > kMaxRangeItems) {
    return Fail(Errorf("%w, too many ranges to use, maximum support 28 ranges", ErrIntRanges()));
  }
  return ParseItems<T>(items);
}

// Takes items already separated, with no limit on their number; commas and slashes are not split
// here, so "1,2" as one item is an error.
template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRangesFromList(const std::vector<std::string>& items) {
  return ParseItems<T>(std::vector<std::string_view>(items.begin(), items.end()));
}

// The template bodies live in this source file, so each type in use needs its instantiation here;
// another width would fail to link without one.
template class IntRanges<std::uint8_t>;
template class IntRanges<std::uint16_t>;
template class IntRanges<std::uint32_t>;
template class IntRanges<std::uint64_t>;
template Result<IntRanges<std::uint8_t>> NewUnsignedRanges(std::string_view);
template Result<IntRanges<std::uint16_t>> NewUnsignedRanges(std::string_view);
template Result<IntRanges<std::uint32_t>> NewUnsignedRanges(std::string_view);
template Result<IntRanges<std::uint64_t>> NewUnsignedRanges(std::string_view);
template Result<IntRanges<std::uint8_t>> NewUnsignedRangesFromList(const std::vector<std::string>&);
template Result<IntRanges<std::uint16_t>> NewUnsignedRangesFromList(const std::vector<std::string>&);
template Result<IntRanges<std::uint32_t>> NewUnsignedRangesFromList(const std::vector<std::string>&);
template Result<IntRanges<std::uint64_t>> NewUnsignedRangesFromList(const std::vector<std::string>&);

}  // namespace harlix::common::utils
