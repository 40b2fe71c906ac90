/*
 * Writes JSON straight into the caller's string. Member puts down the opening brace or a comma,
 * then the key, and the typed writers append their value behind it. A text that is refused clears
 * a flag instead of stopping the writing, so callers write all members and look at the result of
 * End, which must come last.
 */
#include "Harlix/common/utils/json_text.h"

#include <charconv>
#include <iterator>

#include "Harlix/common/utils/utf8.h"

namespace harlix::common::utils {

namespace {

// The short escapes dump() writes, by byte; the other control bytes become
// \u00XX.
struct ShortEscapes {
  // 0x60 entries reach just past the backslash (0x5c), the highest byte with a short escape; an
  // empty entry means there is none.
  std::string_view of[0x60] = {};
};
constexpr ShortEscapes MakeShortEscapes() {
  ShortEscapes t;
  t.of['"'] = "\\\"";
  t.of['\\'] = "\\\\";
  t.of['\b'] = "\\b";
  t.of['\f'] = "\\f";
  t.of['\n'] = "\\n";
  t.of['\r'] = "\\r";
  t.of['\t'] = "\\t";
  return t;
}
constexpr ShortEscapes kShort = MakeShortEscapes();

}  // namespace

bool AppendJSONString(std::string& out, std::string_view s) {
  // Checked before the opening quote is written, so a refusal leaves `out` untouched.
  if (!IsValidUTF8(s)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : s) {
    // As a signed char, a UTF-8 byte from 0x80 up would be negative and pass the bound check only
    // by conversion.
    const auto c = static_cast<unsigned char>(ch);
    if (c < std::size(kShort.of) && !kShort.of[c].empty()) {
      out += kShort.of[c];
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return true;
}

std::string& JSONObjectText::Member(std::string_view key) {
  out_.push_back(first_ ? '{' : ',');
  first_ = false;
  // Keys are the engine's own names: plain text that needs no escaping.
  out_.push_back('"');
  out_ += key;
  out_ += "\":";
  return out_;
}

void JSONObjectText::Text(std::string_view key, std::string_view value) {
  MemberWritten(AppendJSONString(Member(key), value));
}

void JSONObjectText::Number(std::string_view key, std::int64_t value) {
  // The longest value, the smallest 64-bit integer, takes 20 characters with its sign; to_chars
  // adds no terminator.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  Member(key).append(buf, r.ptr);
}

void JSONObjectText::Null(std::string_view key) { Member(key) += "null"; }

void JSONObjectText::TextList(std::string_view key, const std::vector<std::string>& values) {
  std::string& out = Member(key);
  out.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    // A refused element leaves its place empty but the loop goes on; the cleared flag makes End
    // return false.
    MemberWritten(AppendJSONString(out, values[i]));
  }
  out.push_back(']');
}

bool JSONObjectText::End() {
  // No member has written the brace yet, so an empty object still comes out as {}.
  if (first_) out_.push_back('{');
  first_ = false;
  out_.push_back('}');
  return ok_;
}

}  // namespace harlix::common::utils
