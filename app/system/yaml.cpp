#include "app/system/yaml.h"

#include <array>
#include <cstdio>
#include <string_view>
#include <vector>

namespace norvane {
namespace {

using Lines = std::vector<std::string>;

constexpr std::size_t kMaxSimpleKey = 1000;

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// Characters a double-quoted YAML text must escape besides "\" and the quote:
// C0 controls, DEL, and the Unicode line breaks and byte-order mark, which a
// reader would otherwise fold or drop.
bool hasSpecial(std::string_view text, bool allowTab = false) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (allowTab && c == '\t') continue;
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return true;
    if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      return true;
    }
    if (c == 0xef && text.substr(i, 3) == "\xef\xbb\xbf") return true;
  }
  return false;
}

std::string quotedText(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      std::array<char, 8> escape{};
      std::snprintf(escape.data(), escape.size(), "\\x%02X", c);
      out += escape.data();
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      out += "\\u0085";
      ++i;
    } else if (c == 0xe2 && text.substr(i, 3) == "\xe2\x80\xa8") {
      out += "\\u2028";
      i += 2;
    } else if (c == 0xe2 && text.substr(i, 3) == "\xe2\x80\xa9") {
      out += "\\u2029";
      i += 2;
    } else if (c == 0xef && text.substr(i, 3) == "\xef\xbb\xbf") {
      out += "\\uFEFF";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

bool isNumber(std::string_view text) {
  const Json parsed = Json::parse(text, nullptr, false);
  return !parsed.is_discarded() && parsed.is_number();
}

bool keyNeedsQuotes(std::string_view key) {
  if (key.empty()) return true;
  static constexpr std::array<std::string_view, 7> kReserved = {"true", "false", "null", "~", "?", ":", "-"};
  for (auto word : kReserved) {
    if (key == word) return true;
  }
  if (isSpace(key.front()) || isSpace(key.back())) return true;
  if (hasSpecial(key)) return true;  // line breaks and other controls
  // Indicators that begin a flow collection, an alias, a tag, a quoted
  // scalar, a block scalar, a comment or a directive.
  if (std::string_view("{}[]>,&*#|@%!'\"`").find(key.front()) != std::string_view::npos) return true;
  if (isNumber(key)) return true;
  if (key.starts_with("- ") || key.starts_with("? ")) return true;
  std::size_t end = key.size();
  while (end > 0 && isSpace(key[end - 1])) --end;
  if (end > 0 && key[end - 1] == ':') return true;
  for (std::size_t i = 0; i + 1 < key.size(); ++i) {
    if (key[i] == ':' && isSpace(key[i + 1])) return true;
    if (isSpace(key[i]) && key[i + 1] == '#') return true;
  }
  return false;
}

std::string keyText(const std::string& key) { return keyNeedsQuotes(key) ? quotedText(key) : key; }

// A text with line breaks as a literal block: its header and its lines. None
// when a block would not read back as the same text (other controls, a
// first content line starting with white space, only line breaks); such a
// text is written quoted with escapes instead.
std::optional<std::pair<std::string, Lines>> literalBlock(const std::string& text) {
  if (text.find('\n') == std::string::npos) return std::nullopt;
  if (text.find_first_not_of('\n') == std::string::npos) return std::nullopt;
  std::string body = text;
  std::size_t trailing = 0;
  while (!body.empty() && body.back() == '\n') {
    body.pop_back();
    ++trailing;
  }
  Lines lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = body.find('\n', start);
    lines.push_back(body.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  for (const std::string& line : lines) {
    if (hasSpecial(line, true)) return std::nullopt;
  }
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    if (isSpace(line.front())) return std::nullopt;
    break;
  }
  const char* header = trailing == 0 ? "|-" : trailing == 1 ? "|" : "|+";
  // The kept trailing breaks beyond the first appear as empty lines.
  for (std::size_t i = 1; i < trailing; ++i) lines.emplace_back();
  return std::make_pair(std::string(header), std::move(lines));
}

std::string scalar(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return value.dump();
  if (value.is_string()) return quotedText(value.get_ref<const std::string&>());
  return quotedText(value.dump());
}

bool isNonEmptyCollection(const Json& value) { return (value.is_object() || value.is_array()) && !value.empty(); }

void indentInto(Lines& out, const Lines& lines) {
  for (const std::string& line : lines) out.push_back(line.empty() ? line : "  " + line);
}

Lines nodeLines(const Json& value);

// The lines of a value that follows "<head>:" or "- ": either on the same
// line (scalars, empty collections, block headers) or below it.
void appendEntry(Lines& out, const std::string& head, bool listItem, const Json& value) {
  const std::string joiner = listItem ? "" : ": ";
  if (isNonEmptyCollection(value)) {
    Lines inner = nodeLines(value);
    if (listItem) {
      out.push_back(head + inner.front());
      inner.erase(inner.begin());
      indentInto(out, inner);
    } else {
      out.push_back(head + ":");
      indentInto(out, inner);
    }
    return;
  }
  if (value.is_string()) {
    if (auto block = literalBlock(value.get_ref<const std::string&>())) {
      out.push_back(head + joiner + block->first);
      indentInto(out, block->second);
      return;
    }
  }
  const std::string text = value.is_object() ? "{}" : value.is_array() ? "[]" : scalar(value);
  out.push_back(head + joiner + text);
}

Lines nodeLines(const Json& value) {
  Lines out;
  if (value.is_object()) {
    if (value.empty()) return {"{}"};
    for (const auto& [key, item] : value.items()) {
      std::string head = keyText(key);
      // A simple key may not exceed 1024 characters: a longer one is written
      // as an explicit "? " key with its value on the next line.
      if (head.size() > kMaxSimpleKey) {
        out.push_back("? " + quotedText(key));
        head.clear();
      }
      appendEntry(out, head, false, item);
    }
  } else if (value.is_array()) {
    if (value.empty()) return {"[]"};
    for (const Json& item : value) appendEntry(out, "- ", true, item);
  } else {
    out.push_back(scalar(value));
  }
  return out;
}

}  // namespace

const Yaml& Yaml::instance() {
  static const Yaml yaml;
  return yaml;
}

std::string Yaml::encode(const Json& map) const {
  std::string out;
  for (const std::string& line : nodeLines(map)) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace norvane
