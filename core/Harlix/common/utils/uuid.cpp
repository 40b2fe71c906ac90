/*
 * Parses, prints and generates UUIDs. Parsing strips an optional wrapper by length and leaves the
 * digits to ReadHex, while generation fills 16 bytes from the random mix or from SHA-1 and then
 * stamps version and variant bits. UUIDMap joins the two paths, parsing first and hashing when
 * that fails.
 */
#include "Harlix/common/utils/uuid.h"

#include <openssl/evp.h>

#include <bit>
#include <random>

namespace harlix::common::utils {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidUUID(std::string_view text) {
  return Error::New("invalid UUID: " + std::string(text), ErrorKind::kInvalid);
}

// Reads 16 bytes from 32 hexadecimal digits, skipping dashes at the
// canonical positions when `dashed`.
Result<UUID> ReadHex(std::string_view s, bool dashed, std::string_view whole) {
  // The caller has already checked the length, 36 with dashes or 32 without, so the indexing below
  // stays within s. Errors quote `whole`, the text before any wrapper was removed.
  UUID u;
  size_t i = 0;
  for (size_t b = 0; b < 16; ++b) {
    if (dashed && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return Fail(InvalidUUID(whole));
      ++i;
    }
    int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return Fail(InvalidUUID(whole));
    u.bytes[b] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

}  // namespace

std::string UUID::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t b = 0; b < 16; ++b) {
    // Byte indexes 4, 6, 8 and 10 are text positions 8, 13, 18 and 23, the same places where
    // ReadHex expects dashes.
    if (b == 4 || b == 6 || b == 8 || b == 10) out += '-';
    out += kDigits[bytes[b] >> 4];
    out += kDigits[bytes[b] & 15];
  }
  return out;
}

Result<UUID> ParseUUID(std::string_view text) {
  std::string_view s = text;
  // The nine-character prefix plus 36 or 32 characters gives 45 or 41; the braces below add two,
  // giving 38 or 34.
  if (s.size() == 45 || s.size() == 41) {
    if (s.substr(0, 9) != "urn:uuid:") return Fail(InvalidUUID(text));
    s.remove_prefix(9);
  } else if (s.size() == 38 || s.size() == 34) {
    if (s.front() != '{' || s.back() != '}') return Fail(InvalidUUID(text));
    s = s.substr(1, s.size() - 2);
  }
  if (s.size() == 36) return ReadHex(s, true, text);
  if (s.size() == 32) return ReadHex(s, false, text);
  return Fail(InvalidUUID(text));
}

std::uint64_t FastRand64() {
  // Each thread seeds its own state on first use from two device draws, so later calls need no
  // lock.
  thread_local std::uint64_t state = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }();
  // wyrand: a 64-bit increment and a 128-bit multiply-fold.
  state += 0xa0761d6478bd642full;
  unsigned __int128 m = static_cast<unsigned __int128>(state) * (state ^ 0xe7037ed1a0b428dbull);
  return static_cast<std::uint64_t>(m >> 64) ^ static_cast<std::uint64_t>(m);
}

void FastRandRead(std::span<std::uint8_t> buf) {
  std::uint64_t s = FastRand64();
  for (size_t off = 0; off < buf.size(); off += 8) {
    std::uint64_t b = (s ^ 0xa0761d6478bd642full) * 0xe7037ed1a0b428dbull;
    // Bytes are XORed into what the buffer already holds, so a zeroed buffer receives the mix
    // itself. The second condition cuts the last group short: 13 bytes take 8 and then 5.
    for (size_t i = 0; i < 8 && off + i < buf.size(); ++i) buf[off + i] ^= static_cast<std::uint8_t>(b >> (8 * i));
    s = std::rotl(b, 32);
  }
}

UUID NewUUIDV4() {
  UUID u;
  FastRandRead(u.bytes);
  // The high half of byte 6 becomes 4, the version, and the next line sets the top two bits of
  // byte 8 to binary 10, the variant.
  u.bytes[6] = (u.bytes[6] & 0x0f) | 0x40;
  u.bytes[8] = (u.bytes[8] & 0x3f) | 0x80;
  return u;
}

UUID NewUUIDV5(const UUID& ns, std::string_view name) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, ns.bytes.data(), ns.bytes.size());
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  UUID u;
  // SHA-1 yields 20 bytes, of which the first 16 are kept.
  std::copy(md, md + 16, u.bytes.begin());
  u.bytes[6] = (u.bytes[6] & 0x0f) | 0x50;
  u.bytes[8] = (u.bytes[8] & 0x3f) | 0x80;
  return u;
}

UUID UUIDMap(std::string_view text) {
  if (auto u = ParseUUID(text)) return *u;
  // A mistyped UUID is not reported but hashed like any other text, giving a different identifier.
  return NewUUIDV5(UUID{}, text);
}

}  // namespace harlix::common::utils
