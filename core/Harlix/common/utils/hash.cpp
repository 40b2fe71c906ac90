/*
 * Computes MD5 digests with OpenSSL and converts them to and from hexadecimal text and raw bytes.
 * Both readers change the stored digest only once the whole input has been accepted, so a failed
 * read keeps the previous value.
 */
#include "Harlix/common/utils/hash.h"

#include <openssl/evp.h>

#include "Harlix/common/errors/format.h"

namespace harlix::common::utils {
namespace {

const Error& ErrInvalidHashLength() {
  static const Error err = Error::New("invalid hash length", ErrorKind::kInvalid);
  return err;
}

// The digit's value from 0 to 15, or -1 for a character that is not hexadecimal.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HashType::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * kLen);
  for (auto b : md5_) {
    // High half first: the byte 0x9f gives "9f".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Error HashType::UnmarshalText(std::string_view text) {
  // 33 characters are let through here so that they reach the separate odd-length error below.
  if (text.size() != 2 * kLen && text.size() != 2 * kLen + 1) return ErrInvalidHashLength();
  std::array<std::uint8_t, kLen> out{};
  // Characters are checked before the odd length, so a 33-character text with a bad character
  // reports that character.
  for (size_t i = 0; i < text.size(); ++i) {
    if (HexValue(text[i]) < 0) return Errorf("encoding/hex: invalid byte: %q", std::string(1, text[i]));
  }
  if (text.size() % 2 != 0) return Error::New("encoding/hex: odd length hex string", ErrorKind::kInvalid);
  // Two digits make a byte: '7' and '2' give 7 << 4 | 2 = 0x72.
  for (size_t i = 0; i < kLen; ++i)
    out[i] = static_cast<std::uint8_t>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
  md5_ = out;
  return {};
}

Error HashType::UnmarshalBinary(std::span<const std::uint8_t> b) {
  if (b.size() != kLen) return ErrInvalidHashLength();
  std::copy(b.begin(), b.end(), md5_.begin());
  return {};
}

HashType MakeHash(std::span<const std::uint8_t> content) {
  std::array<std::uint8_t, HashType::kLen> md{};
  unsigned int len = 0;
  EVP_Digest(content.data(), content.size(), md.data(), &len, EVP_md5(), nullptr);
  return HashType(md);
}

HashType MakeHash(std::string_view content) {
  // Views the same bytes as unsigned, without a copy, and hands them to the overload above.
  return MakeHash(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
}

}  // namespace harlix::common::utils
