#include "Harlix/common/utils/json_text.h"

#include <charconv>

#include "Harlix/common/utils/utf8.h"

namespace harlix::common::utils {

bool AppendJSONString(std::string& out, std::string_view s) {
  if (!IsValidUTF8(s)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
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
    MemberWritten(AppendJSONString(out, values[i]));
  }
  out.push_back(']');
}

bool JSONObjectText::End() {
  if (first_) out_.push_back('{');
  first_ = false;
  out_.push_back('}');
  return ok_;
}

}  // namespace harlix::common::utils
