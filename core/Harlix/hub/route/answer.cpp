/*
 * Builds the answers that routes return and reads the parts of a request they need. JSON answers
 * go through EncodeJSON, and ErrorAnswer wraps its message in an object and takes the same path.
 * Header names are matched without regard to case in both requests and responses. Query parameters
 * are split first and percent-decoded afterwards, so an escaped & or = stays part of its name or
 * value.
 */
#include "Harlix/hub/route/answer.h"

#include <algorithm>
#include <cctype>

namespace harlix::hub::route {

std::string EncodeJSON(const Json& value) {
  // The strict handler throws on a string that is not valid UTF-8; JSONAnswer turns that into a
  // 500.
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
  // <, > and & can only stand inside strings, so replacing every one keeps
  // the text valid and safe to embed in a page.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Response JSONAnswer(const Json& value, int status) {
  Response r;
  try {
    r.body = EncodeJSON(value) + "\n";
  } catch (const Json::exception& e) {
    // Plain text is used here because another JSON answer could fail in the same way.
    return TextAnswer(500, e.what());
  }
  r.status = status;
  r.SetHeader("Content-Type", "application/json");
  return r;
}

Response ErrorAnswer(int status, std::string_view message) {
  Json body = Json::object();
  body["message"] = std::string(message);
  return JSONAnswer(body, status);
}

Response TextAnswer(int status, std::string body) {
  Response r;
  r.status = status;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response NoContent() {
  Response r;
  r.status = 204;
  return r;
}

std::optional<Json> DecodeBody(const Request& r) {
  // A cut body is refused before parsing, since its remaining prefix could still be valid JSON,
  // such as 12 left from 123.
  if (r.body_truncated) return std::nullopt;
  Json doc = Json::parse(r.body, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast matters: std::tolower is undefined for negative values other than EOF, which
           // a plain char may hold.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Two digits must follow the percent sign. For %41 the size is 3 and i is 0, so it passes
      // and gives 4 * 16 + 1 = 65, the letter A; %4 is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '+' && plus_is_blank) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

// The first match wins. An absent header and an empty one both read as the empty text; HasHeader
// tells them apart.
std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool Request::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualFold(h.first, name); });
}

std::optional<std::string> Request::Query(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    std::string_view item = rest.substr(0, rest.find('&'));
    // The extra one skips the &, and the minimum keeps the last item, which has none, from running
    // past the end.
    rest.remove_prefix(std::min(rest.size(), item.size() + 1));
    if (item.empty()) continue;
    std::string_view key = item.substr(0, item.find('='));
    std::string_view value = key.size() < item.size() ? item.substr(key.size() + 1) : std::string_view();
    auto k = QueryUnescape(key);
    // A name that does not decode is passed over. A matching name with an undecodable value is
    // passed over too, so a later duplicate can still supply the value.
    if (!k || *k != name) continue;
    auto v = QueryUnescape(value);
    if (v) return v;
  }
  return std::nullopt;
}

// Replaces the first header of that name, keeping its place and spelling, or appends a new one.
void Response::SetHeader(std::string_view name, std::string value) {
  for (auto& [k, v] : headers) {
    if (EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

}  // namespace harlix::hub::route
