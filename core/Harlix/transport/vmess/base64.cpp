/*
 * Encodes bytes as Base64 in the standard or the URL alphabet through one shared routine, and
 * decodes the unpadded URL form.
 */
#include "Harlix/transport/vmess/base64.h"

#include <cstdint>

namespace harlix::transport::vmess {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes make four characters. A rest of one byte makes two and a rest of two makes three,
// filled with zero bits: 0x4d gives "TQ", or "TQ==" with padding.
std::string Encode(std::span<const std::byte> in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = std::to_integer<std::uint32_t>(in[i]) << 16 | std::to_integer<std::uint32_t>(in[i + 1]) << 8 |
                      std::to_integer<std::uint32_t>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  const size_t rest = in.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::to_integer<std::uint32_t>(in[i]) << 16;
    if (rest == 2) v |= std::to_integer<std::uint32_t>(in[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

int URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string Base64Std(std::span<const std::byte> in) { return Encode(in, kStd, true); }
std::string Base64RawURL(std::span<const std::byte> in) { return Encode(in, kURL, false); }

std::optional<std::vector<std::byte>> DecodeBase64RawURL(std::string_view in) {
  // One character beyond a group of four carries six bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::vector<std::byte> out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = URLValue(c);
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The cast keeps the low eight bits, so older ones in `acc` need no clearing. "TQ" gives 19
      // << 6 | 16 = 1232 with 12 bits, and 1232 >> 4 = 0x4d; the last four bits are dropped.
      out.push_back(static_cast<std::byte>(acc >> bits));
    }
  }
  return out;
}

}  // namespace harlix::transport::vmess
