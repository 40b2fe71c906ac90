// Hybrid public-key encryption in base mode with DHKEM(X25519, HKDF-SHA256),
// HKDF-SHA256 and AES-128-GCM, AES-256-GCM or ChaCha20-Poly1305, on
// libcrypto: what an Encrypted Client Hello seals the inner hello with.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "Harlix/common/errors/error.h"

namespace harlix::component::ech {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum : std::uint16_t {
  kKemX25519HkdfSha256 = 0x0020,
  kKdfHkdfSha256 = 0x0001,
  kAeadAes128Gcm = 0x0001,
  kAeadAes256Gcm = 0x0002,
  kAeadChaCha20Poly1305 = 0x0003,
};

// Whether the pair of KDF and AEAD identifiers is one this code runs.
bool SupportedSuite(std::uint16_t kdf, std::uint16_t aead);

// The encryption context of one side after the setup: seals (sender) or
// opens (recipient) messages in order, each with the next nonce.
class Context {
 public:
  Context(std::uint16_t aead, Bytes key, Bytes base_nonce)
      : aead_(aead), key_(std::move(key)), base_nonce_(std::move(base_nonce)) {}
  Context(Context&&) noexcept = default;
  Context& operator=(Context&&) noexcept = default;
  ~Context();
  Result<Bytes> Seal(ByteView aad, ByteView plaintext);
  Result<Bytes> Open(ByteView aad, ByteView ciphertext);

 private:
  Bytes NextNonce();
  std::uint16_t aead_ = 0;
  Bytes key_;
  Bytes base_nonce_;
  std::uint64_t seq_ = 0;
};

struct Sender {
  Bytes enc;  // the encapsulated key the recipient needs
  Context context;
};

// The sender's setup towards the recipient's public key `pk_r`.
// `ephemeral` fixes the ephemeral private key (tests); empty draws one.
Result<Sender> SetupBaseS(std::uint16_t kdf, std::uint16_t aead, ByteView pk_r, ByteView info, ByteView ephemeral = {});
// The recipient's setup for the encapsulated key `enc` and its private key.
Result<Context> SetupBaseR(std::uint16_t kdf, std::uint16_t aead, ByteView enc, ByteView sk_r, ByteView info);

struct KeyPair {
  Bytes private_key;
  Bytes public_key;
};
// A fresh X25519 key pair from the system's random source.
Result<KeyPair> GenerateKeyPair();
// The X25519 public key of a raw private key.
Result<Bytes> PublicKeyOf(ByteView private_key);

}  // namespace harlix::component::ech
