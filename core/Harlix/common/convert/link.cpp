/*
 * Splits a share link into its parts with ParseLink, joins them again with Link::String, and hides
 * credentials in error text with RedactLink. ParseLink cuts at delimiters in the text as written
 * and only then decodes the parts through Unescape, so an escaped delimiter stays data. The query
 * is stored raw and read by ParseQuery on demand, so a bad pair in it does not fail ParseLink.
 * Hostname and Port cut `host` through PortOf, which ParseLink also uses to check the port.
 */
#include "Harlix/common/convert/link.h"

#include <algorithm>
#include <cctype>

#include "Harlix/common/convert/base64.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/utils/ascii.h"

namespace harlix::common::convert {
namespace {

// The cast is needed because std::isalnum is undefined for negative values, which a plain char may
// hold for bytes from 0x80 up.
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; `plus_is_blank` for query keys and values.
Result<std::string> Unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // The bound is tested first, so the two reads after it stay inside `s`. For "%41" i + 2 is
      // 2, below the size 3; "%4" fails the bound.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return Fail(Errorf("invalid URL escape %s", Quote(s.substr(i, std::min<size_t>(3, s.size() - i)))));
      }
      // %2B gives 2 * 16 + 11 = 43, the byte '+'. It goes straight to the output, so a decoded '+'
      // or '%' is not interpreted again.
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// `keep` picks the characters that pass unchanged. `blank_as_plus` suits only text whose reader
// turns '+' back into a blank, as ParseQuery does; user information gets %20.
std::string Escape(std::string_view s, bool (*keep)(char), bool blank_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (keep(c)) {
      out += c;
    } else if (c == ' ' && blank_as_plus) {
      out += '+';
    } else {
      // Unsigned, so that both table indexes stay within 0 to 15: 0xE9 gives 14 and 9, written as
      // %E9.
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

bool KeepInQuery(char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }
// User information keeps the sub-delimiters except ":", which separates
// the password.
bool KeepInUserinfo(char c) {
  return KeepInQuery(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ';' || c == '=';
}

// Runs on text not yet decoded, so '%' passes here and Unescape judges the escape. '@' passes
// because ParseLink splits at the last one, leaving earlier ones in the user information.
bool ValidUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlnum(c) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
  });
}

// True for empty text, which is why "h.test:" parses and has an empty port.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The port part of an authority host: after the closing bracket of an IPv6
// literal, else after the last colon; "" when none.
std::string_view PortOf(std::string_view host, bool* has_colon) {
  *has_colon = false;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    // Colons inside the brackets belong to the address, so only one directly after ']' starts a
    // port.
    if (close == std::string_view::npos || close + 1 >= host.size() || host[close + 1] != ':') return {};
    *has_colon = true;
    return host.substr(close + 2);
  }
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return {};
  *has_colon = true;
  // A view into `host`, valid only as long as that text. "h:" and "h" both give an empty port;
  // `has_colon` tells them apart.
  return host.substr(colon + 1);
}

}  // namespace

std::string QueryValues::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return {};
}

bool QueryValues::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

void QueryValues::Add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }

void QueryValues::Del(std::string_view key) {
  std::erase_if(pairs_, [&](const auto& p) { return p.first == key; });
}

std::string QueryValues::Encode() const {
  // Sorting a copy leaves the reading order in place. The sort is stable so that repeated keys
  // keep their order and Get finds the same first value after the text is parsed again.
  auto sorted = pairs_;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    // A pair writes at least "=", so `out` is empty only before the first one.
    if (!out.empty()) out += '&';
    out += Escape(k, KeepInQuery, true) + "=" + Escape(v, KeepInQuery, true);
  }
  return out;
}

ParsedQuery ParseQuery(std::string_view raw) {
  ParsedQuery q;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty()) continue;
    // Tested before decoding, so a value may still carry a semicolon as %3B.
    if (pair.find(';') != std::string_view::npos) {
      if (!q.err) q.err = Error::New("invalid semicolon separator in query");
      continue;
    }
    const auto eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    // Without '=' the whole pair is the key and the value is empty, so "flag" reads like "flag=".
    auto value = Unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!key.has_value() || !value.has_value()) {
      if (!q.err) q.err = key.has_value() ? value.error() : key.error();
      continue;
    }
    q.values.Add(std::move(*key), std::move(*value));
  }
  return q;
}

std::string Link::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    const auto close = h.find(']');
    // In "[::1]:443" `close` is 4, and 3 characters from index 1 give "::1".
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  bool has_colon = false;
  const std::string_view port = PortOf(h, &has_colon);
  // The extra 1 drops the colon: "h.test:8388" has 11 characters, and 11 - 4 - 1 leaves the 6 of
  // "h.test".
  return std::string(has_colon ? h.substr(0, h.size() - port.size() - 1) : h);
}

std::string Link::Port() const {
  bool has_colon = false;
  const std::string_view port = PortOf(host, &has_colon);
  // `host` is a public field that callers can set, so the digits are checked here as well as in
  // ParseLink.
  return AllDigits(port) ? std::string(port) : std::string();
}

std::string Link::UserString() const {
  if (!has_user) return {};
  // ':' and '@' are not kept, so in a user name they become %3A and %40 and cannot be taken for
  // the separators when the link is parsed again.
  std::string out = Escape(username, KeepInUserinfo, false);
  if (has_password) out += ":" + Escape(password, KeepInUserinfo, false);
  return out;
}

std::string Link::PathString() const {
  std::string out = path;
  if (!raw_query.empty()) out += "?" + raw_query;
  // Written from `raw_fragment`, so a change to `fragment` alone does not show in the output.
  if (has_fragment) out += "#" + raw_fragment;
  return out;
}

std::string Link::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (has_authority) {
    out += "//";
    if (has_user) out += UserString() + "@";
    out += host;
  }
  return out + PathString();
}

std::string RedactLink(std::string_view text) {
  const auto start = text.find("://");
  if (start == std::string_view::npos) return std::string(text);
  const size_t from = start + 3;
  const size_t end = std::min(text.find_first_of("/?#", from), text.size());
  const std::string_view authority = text.substr(from, end - from);
  // Splits at the last '@' as ParseLink does, so a password containing a raw '@' is hidden whole.
  // The tail starts at the '@' itself, which stays visible.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    return std::string(text.substr(0, from)) + "***" + std::string(text.substr(from + at));
  }
  if (!authority.empty() && TryDecodeBase64Bytes(authority)) {
    return std::string(text.substr(0, from)) + "***" + std::string(text.substr(end));
  }
  return std::string(text);
}

Result<Link> ParseLink(std::string_view text) {
  auto fail = [&](std::string_view reason) { return Fail(Errorf("parse %s: %s", Quote(RedactLink(text)), reason)); };
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return fail("net/url: invalid control character in URL");
  }
  Link u;
  std::string_view rest = text;
  // The fragment goes first, so that a ':', '?' or '/' inside it is not taken for a delimiter of
  // the link.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.raw_fragment = std::string(rest.substr(hash + 1));
    auto frag = Unescape(u.raw_fragment, false);
    if (!frag.has_value()) return fail(frag.error().Text());
    u.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  // A scheme is a letter, then letters, digits and "+-.", before a colon.
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = utils::AsciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
      break;
    }
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                    (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    // The first character that cannot belong to a scheme ends the search and leaves `scheme`
    // empty: "/ws" stops at '/', "1a:b" at '1'.
    if (!ok) break;
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    u.has_authority = true;
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      if (!ValidUserinfo(userinfo)) return fail("net/url: invalid userinfo");
      // The first colon separates, so "a:b:c" is user "a" with password "b:c".
      const auto colon = userinfo.find(':');
      auto user = Unescape(userinfo.substr(0, colon), false);
      if (!user.has_value()) return fail(user.error().Text());
      u.has_user = true;
      u.username = std::move(*user);
      if (colon != std::string_view::npos) {
        auto pass = Unescape(userinfo.substr(colon + 1), false);
        if (!pass.has_value()) return fail(pass.error().Text());
        u.has_password = true;
        u.password = std::move(*pass);
      }
    }
    if (!authority.empty() && authority.front() == '[') {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      if (close + 1 < authority.size() && authority[close + 1] != ':') {
        return fail(Sprintf("invalid port %s after host", Quote(authority.substr(close + 1))));
      }
    }
    bool has_colon = false;
    const std::string_view port = PortOf(authority, &has_colon);
    // A colon with nothing after it is accepted, since AllDigits holds for empty text.
    if (has_colon && !AllDigits(port)) return fail(Sprintf("invalid port %s after host", Quote(Sprintf(":%s", port))));
    for (char c : authority) {
      if (std::string_view(" \"<>\\^`{|}").find(c) != std::string_view::npos) {
        return fail(Sprintf("invalid character %s in host name", Quote(std::string(1, c))));
      }
    }
    auto host = Unescape(authority, false);
    if (!host.has_value()) return fail(host.error().Text());
    u.host = std::move(*host);
  } else if (u.scheme.empty()) {
    // In a relative reference a colon in the first segment would read as a
    // scheme.
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return fail("first path segment in URL cannot contain colon");
  }
  u.path = std::string(rest);
  return u;
}

}  // namespace harlix::common::convert
