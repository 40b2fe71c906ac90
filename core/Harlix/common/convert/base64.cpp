/*
 * Converts between bytes and base64 text in the standard and URL-safe alphabets, with or without
 * padding. Encoder and decoder both shift their input through a 32-bit accumulator and take
 * finished groups off its upper end. The remaining readers choose alphabet and padding for the one
 * decoder, and differ in what they return when nothing fits: nullopt, the input itself, an error
 * or an empty string.
 */
#include "Harlix/common/convert/base64.h"

#include <array>
#include <cstdint>

namespace harlix::common::convert {
namespace {

using Table = std::array<std::int8_t, 256>;

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte to its 6-bit value, or to -1 when it is outside the alphabet, as "=" is. The
// unsigned cast keeps bytes above 127 from becoming negative indexes.
Table MakeTable(std::string_view alphabet) {
  Table t;
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

const Table& TableOf(Base64Alphabet alphabet) {
  // Built on the first call and kept for the whole run; the language makes this initialization
  // thread-safe.
  static const Table kStd = MakeTable(kStdAlphabet);
  static const Table kURL = MakeTable(kURLAlphabet);
  return alphabet == Base64Alphabet::kStd ? kStd : kURL;
}

}  // namespace

std::string EncodeBase64With(std::string_view bytes, Base64Alphabet alphabet, bool padded) {
  const std::string_view chars = alphabet == Base64Alphabet::kStd ? kStdAlphabet : kURLAlphabet;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += chars[(acc >> bits) & 0x3F];
    }
  }
  // Two or four bits may be left over; they are filled with zeros on the right. "f" is 01100110:
  // the loop emits "Z" for 011001, and the remaining 10 becomes 100000, "g".
  if (bits > 0) out += chars[(acc << (6 - bits)) & 0x3F];
  while (padded && out.size() % 4 != 0) out += '=';
  return out;
}

std::optional<std::string> DecodeBase64With(std::string_view text, Base64Alphabet alphabet, bool padded) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') s += c;
  }
  // Counts the characters before the padding; only these are decoded.
  size_t data = s.size();
  if (padded) {
    if (s.size() % 4 != 0) return std::nullopt;
    while (data > 0 && s[data - 1] == '=' && s.size() - data < 2) --data;
    // At most two "=", and a last group of at least two characters.
    if (data > 0 && s[data - 1] == '=') return std::nullopt;
  } else if (s.size() % 4 == 1) {
    return std::nullopt;
  }
  const Table& table = TableOf(alphabet);
  std::string out;
  out.reserve(data / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data; ++i) {
    const std::int8_t v = table[static_cast<unsigned char>(s[i])];
    // Also refuses a "=" in unpadded text or before the end of padded text.
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Up to six bits can remain after the last character and are dropped whatever their value, so
    // "Zg" and "Zh" both give "f".
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A last group of one character carries no whole byte.
  if (data % 4 == 1) return std::nullopt;
  return out;
}

std::optional<std::string> TryDecodeBase64Bytes(std::string_view body) {
  // Text without "=" whose length is a multiple of four is already read here; the second attempt
  // matters only for padded text.
  if (auto out = DecodeBase64With(body, Base64Alphabet::kStd, false)) return out;
  return DecodeBase64With(body, Base64Alphabet::kStd, true);
}

std::string DecodeBase64(std::string_view body) {
  auto out = TryDecodeBase64Bytes(body);
  // Plain words that happen to be valid base64 are decoded too: "test" becomes three bytes.
  return out ? std::move(*out) : std::string(body);
}

Result<std::string> TryDecodeBase64(std::string_view text) {
  const bool padded = text.size() % 4 == 0;
  if (auto out = DecodeBase64With(text, Base64Alphabet::kStd, padded)) return std::move(*out);
  if (auto out = DecodeBase64With(text, Base64Alphabet::kURL, padded)) return std::move(*out);
  return Fail(Error::New("invalid base64-encoded string"));
}

std::string UrlSafe(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string DecodeUrlSafe(std::string_view text) {
  // Converting first lets a text that mixes both alphabets be read. An empty result stands for
  // empty input as well as for a failure.
  auto out = DecodeBase64With(UrlSafe(text), Base64Alphabet::kURL, false);
  return out ? std::move(*out) : std::string();
}

}  // namespace harlix::common::convert
