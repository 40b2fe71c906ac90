// The primitives the VMess codec is made of: its nested HMAC key derivation,
// digests, the AEADs of the headers and body chunks (with associated data),
// an AES-CFB keystream, the SHAKE128 length masks and the small checksums.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace harlix::transport::vmessclient {

using Bytes16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;

// The protocol's key derivation: HMAC-SHA-256 keyed with "VMess AEAD KDF",
// then one more HMAC layer per element of `path` (each layer's hash is the
// layer below), applied to `key`.
Bytes32 KDF(std::span<const std::uint8_t> key, std::initializer_list<std::string_view> path);
// The first 16 bytes of KDF.
Bytes16 KDF16(std::span<const std::uint8_t> key, std::initializer_list<std::string_view> path);

Bytes16 Md5(std::span<const std::uint8_t> data);
Bytes32 Sha256(std::span<const std::uint8_t> data);
Bytes16 HmacMd5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
std::uint32_t Fnv1a32(std::span<const std::uint8_t> data);
std::uint32_t Crc32(std::span<const std::uint8_t> data);
// One AES-128 block, encrypted or decrypted in place.
void Aes128EncryptBlock(const Bytes16& key, std::span<std::uint8_t, 16> block);
void Aes128DecryptBlock(const Bytes16& key, std::span<std::uint8_t, 16> block);
void RandomBytes(std::span<std::uint8_t> out);

// An AEAD bound to one key (AES-128-GCM or ChaCha20-Poly1305; 12-byte
// nonces, 16-byte tags). Not safe for concurrent use.
class Aead {
 public:
  enum class Kind { kAes128Gcm, kChacha20Poly1305 };
  static constexpr size_t kTagSize = 16;
  Aead(Kind kind, std::span<const std::uint8_t> key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Writes plain.size() + 16 bytes to `out` (may alias `plain`).
  void Seal(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> plain, std::uint8_t* out);
  // Writes sealed.size() - 16 bytes to `out` (may alias); false when the
  // tag does not verify or `sealed` is shorter than a tag.
  bool Open(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> sealed, std::uint8_t* out);

 private:
  std::vector<std::uint8_t> key_;
  const EVP_CIPHER* cipher_;
  EVP_CIPHER_CTX* ctx_;
};

// AES-128-CFB (128-bit feedback) in one direction, continuing over calls.
class CfbStream {
 public:
  CfbStream(const Bytes16& key, const Bytes16& iv, bool encrypt);
  ~CfbStream();
  CfbStream(const CfbStream&) = delete;
  CfbStream& operator=(const CfbStream&) = delete;
  void Apply(std::span<std::uint8_t> data);

 private:
  EVP_CIPHER_CTX* ctx_;
};

// The SHAKE128 output stream of a chunk IV, read two bytes at a time.
// OpenSSL 3.0 squeezes only once, so the output is regenerated at twice
// the length when used up; SHAKE output of a longer length starts with the
// shorter one, so positions stay valid.
class ShakeStream {
 public:
  explicit ShakeStream(std::span<const std::uint8_t> seed);
  std::uint16_t Next();

 private:
  std::vector<std::uint8_t> seed_;
  std::vector<std::uint8_t> out_;
  size_t pos_ = 0;
};

}  // namespace harlix::transport::vmessclient
