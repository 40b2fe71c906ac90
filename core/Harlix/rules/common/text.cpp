/*
 * Decodes UTF-8 by hand so that case mapping, folded comparison and Punycode can work on code
 * points, while malformed bytes are kept rather than replaced. The host comparisons skip decoding
 * and fold only ASCII letters. MapRunes, EqualFold and ToASCII all step through text with Decode,
 * which moves its index forward even on failure, so their loops end.
 */
#include "Harlix/rules/common/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace harlix::rules::common {
namespace {

locale_t Utf8Locale() {
  // Created once and then shared, so case mapping does not depend on the locale the process has
  // set.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return loc;
}

// The code point at `i` (advancing `i`), or none for a malformed sequence
// (then `i` moves one byte).
std::optional<char32_t> Decode(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // n counts the continuation bytes after the first byte, and cp starts with the payload bits of
  // that first byte.
  int n;
  char32_t cp;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 1, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 2, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 3, cp = b0 & 0x07;
  } else {
    ++i;
    return std::nullopt;
  }
  // i + n is the index of the last byte needed, so this catches a sequence cut off by the end of
  // the text.
  if (i + n >= s.size()) {
    ++i;
    return std::nullopt;
  }
  for (int k = 1; k <= n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    cp = cp << 6 | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  // Rejects values written with more bytes than needed, using the smallest value allowed for n, as
  // well as surrogates and values beyond Unicode. The bytes C0 80 decode to 0, which is below
  // 0x80, and are refused.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += n + 1;
  return cp;
}

// Writes the shortest form: U+00E4 becomes C3 A4.
void Encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    if (auto cp = Decode(s, i)) {
      Encode(f(*cp), out);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

char32_t Lower(char32_t c) { return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), Utf8Locale())); }
char32_t Upper(char32_t c) { return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), Utf8Locale())); }
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// RFC 3492 encoding of one label's code points.
std::string Punycode(const std::vector<char32_t>& in) {
  constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  // Values 0 to 25 become "a" to "z", and 26 to 35 become "0" to "9".
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  auto adapt = [](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };
  std::string out;
  for (char32_t c : in) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const std::uint32_t basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  // The separator is written only when ASCII characters come before it.
  if (basic > 0) out += '-';
  std::uint32_t n = 0x80, delta = 0, bias = 72;
  while (handled < in.size()) {
    std::uint32_t m = UINT32_MAX;
    for (char32_t c : in) {
      // Finds the smallest code point not yet encoded; everything below n is already done.
      if (c >= n && c < m) m = c;
    }
    // Counts the positions skipped by moving from n to m. For "bücher" this is (0xFC - 0x80) * 6 =
    // 744, and the "b" before the "ü" makes it 745.
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : in) {
      if (c < n) ++delta;
      if (c != n) continue;
      std::uint32_t q = delta;
      // Writes delta as digits of varying base, lowest first. 745 gives 10, 21 and 0, which is
      // "kva", so the label ends up as "bcher-kva".
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

}  // namespace

std::string ToLowerUnicode(std::string_view s) { return MapRunes(s, Lower); }
std::string ToUpperUnicode(std::string_view s) { return MapRunes(s, Upper); }

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const std::size_t si = i, sj = j;
    const auto ca = Decode(a, i);
    const auto cb = Decode(b, j);
    if (ca && cb) {
      // Either mapping may make the two equal: "σ" and "ς" differ in lower case but share the
      // upper case "Σ".
      if (*ca != *cb && Lower(*ca) != Lower(*cb) && Upper(*ca) != Upper(*cb)) return false;
    } else if (a.substr(si, i - si) != b.substr(sj, j - sj)) {
      return false;
    }
  }
  return i == a.size() && j == b.size();
}

bool HostEquals(std::string_view host, std::string_view lower) {
  // The sizes are compared first because std::equal reads as many characters from lower as host
  // has.
  return host.size() == lower.size() &&
         std::equal(host.begin(), host.end(), lower.begin(), [](char h, char p) { return AsciiLower(h) == p; });
}

bool HostHasSuffix(std::string_view host, std::string_view lower_suffix) {
  // Keeps the subtraction below from wrapping around when the host is shorter than the suffix.
  if (host.size() < lower_suffix.size()) return false;
  if (!HostEquals(host.substr(host.size() - lower_suffix.size()), lower_suffix)) return false;
  return host.size() == lower_suffix.size() || host[host.size() - lower_suffix.size() - 1] == '.';
}

bool HostContains(std::string_view host, std::string_view lower_keyword) {
  // An empty keyword is found in any host that is not empty.
  return std::search(host.begin(), host.end(), lower_keyword.begin(), lower_keyword.end(),
                     [](char h, char p) { return AsciiLower(h) == p; }) != host.end();
}

std::string ToASCII(std::string_view domain) {
  std::string out;
  out.reserve(domain.size());
  for (std::size_t start = 0;;) {
    const std::size_t dot = domain.find('.', start);
    const std::string_view label = domain.substr(start, dot - start);
    std::vector<char32_t> points;
    bool ascii = true, valid = true;
    for (std::size_t i = 0; i < label.size();) {
      const auto cp = Decode(label, i);
      if (!cp) {
        valid = false;
        break;
      }
      ascii = ascii && *cp < 0x80;
      points.push_back(*cp);
    }
    // Empty labels count as ASCII, so doubled and trailing dots survive. One malformed sequence
    // keeps the whole label unchanged.
    if (ascii || !valid) {
      out += label;
    } else {
      // Case is not changed first, so "Ü" and "ü" give different labels.
      out += "xn--" + Punycode(points);
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

}  // namespace harlix::rules::common
