/*
 * Turns a domain pattern into lower-case labels, or refuses it. ValidAndSplitDomain checks the
 * length first, so the later steps work on bounded text, then rejects a trailing dot or Unicode
 * white space at either end, and last splits at the dots. An empty first label is kept, so the
 * caller can still see a leading dot.
 */
#include "Harlix/component/trie/domain.h"

#include <algorithm>
#include <cstdint>

#include "Harlix/common/errors/format.h"

namespace harlix::component::trie {

namespace {

// Decodes one UTF-8 code point starting at s[i]; malformed input yields U+FFFD.
char32_t DecodeAt(std::string_view s, size_t i, size_t* len) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xE3 means 3 bytes, while a stray continuation byte
  // such as 0x80 gives 0.
  int n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    *len = 1;
    return 0xfffd;
  }
  // The mask drops the length bits: 0xE3 & 0x0F is 3, and E3 80 80 then decodes to U+3000.
  char32_t cp = n == 1 ? b : b & (0x7f >> n);
  for (int k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) {
      *len = 1;
      return 0xfffd;
    }
    cp = (cp << 6) | (c & 0x3f);
  }
  *len = n;
  return cp;
}

// The start of the last code point of a non-empty text.
size_t LastRuneStart(std::string_view s) {
  // Steps back over at most three continuation bytes, the most a UTF-8 sequence has.
  size_t i = s.size() - 1;
  while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
  return i;
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x20:
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

}  // namespace

const Error& ErrInvalidDomain() {
  static const Error e = Error::New("invalid domain", ErrorKind::kInvalid);
  return e;
}

std::string ShortenForMessage(std::string_view text) {
  constexpr size_t kShown = 64;
  if (text.size() <= kShown) return std::string(text);
  return std::string(text.substr(0, kShown)) + "...";
}

Error CheckDomainLength(std::string_view domain) {
  std::string_view name = domain;
  // A leading "+." or "." does not count towards the limits: "+.a.b" is measured as "a.b", two
  // labels.
  if (name.starts_with("+.")) {
    name.remove_prefix(2);
  } else if (name.starts_with('.')) {
    name.remove_prefix(1);
  }
  const size_t labels = static_cast<size_t>(std::count(name.begin(), name.end(), '.')) + 1;
  if (labels > kMaxDomainLabels) {
    return ErrorfKind(ErrorKind::kInvalid, "domain name %q is too long: %d labels (at most %d)",
                      ShortenForMessage(domain), labels, kMaxDomainLabels);
  }
  if (name.size() > kMaxDomainBytes) {
    return ErrorfKind(ErrorKind::kInvalid, "domain name %q is too long: %d bytes (at most %d)",
                      ShortenForMessage(domain), name.size(), kMaxDomainBytes);
  }
  return {};
}

std::pair<std::vector<std::string>, bool> ValidAndSplitDomain(std::string_view domain) {
  if (CheckDomainLength(domain)) return {{}, false};
  if (!domain.empty()) {
    if (domain.back() == '.') return {{}, false};
    size_t len = 0;
    if (IsUnicodeSpace(DecodeAt(domain, 0, &len))) return {{}, false};
    if (IsUnicodeSpace(DecodeAt(domain, LastRuneStart(domain), &len))) return {{}, false};
  }
  std::vector<std::string> parts;
  std::string cur;
  for (char ch : domain) {
    if (ch == '.') {
      parts.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next label.
      cur.clear();
      continue;
    }
    // Names are compared in ASCII lower case; other letters keep their form.
    cur += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  }
  parts.push_back(std::move(cur));
  if (parts.size() == 1) return {parts, !parts[0].empty()};
  // Starts at 1 so that ".a.com" passes with an empty first label, while "a..com" fails.
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].empty()) return {{}, false};
  }
  return {parts, true};
}

}  // namespace harlix::component::trie
