// The Shadowsocks AEAD family: a pre-shared key from which every connection
// direction and every datagram derives its own AEAD from a random salt.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Harlix/transport/shadowsocks/shadowaead/aead.h"

namespace harlix::transport::shadowsocks::shadowaead {

// The family contract; immutable and shared by every connection of one
// adapter or server.
class Cipher {
 public:
  virtual ~Cipher() = default;
  // The sealing and opening AEADs for the direction that starts with `salt`.
  virtual Result<AeadPtr> Decrypter(std::span<const std::uint8_t> salt) const = 0;
  virtual Result<AeadPtr> Encrypter(std::span<const std::uint8_t> salt) const = 0;
  virtual size_t KeySize() const = 0;
  virtual size_t SaltSize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

using MakeAead = Result<AeadPtr> (*)(std::span<const std::uint8_t> subkey);

// The record every table row is served by: the key and the constructor of
// the AEAD from a subkey (HKDF-SHA1 of the key, the salt and "ss-subkey").
class MetaCipher final : public Cipher {
 public:
  MetaCipher(std::vector<std::uint8_t> psk, MakeAead make) : psk_(std::move(psk)), make_(make) {}
  Result<AeadPtr> Decrypter(std::span<const std::uint8_t> salt) const override { return Make(salt); }
  Result<AeadPtr> Encrypter(std::span<const std::uint8_t> salt) const override { return Make(salt); }
  size_t KeySize() const override { return psk_.size(); }
  size_t SaltSize() const override { return psk_.size() < 16 ? 16 : psk_.size(); }

 private:
  Result<AeadPtr> Make(std::span<const std::uint8_t> salt) const;
  std::vector<std::uint8_t> psk_;
  MakeAead make_;
};

// HKDF over SHA-1 (RFC 5869) filling `out`.
void HkdfSha1(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
              std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// The family's constructors; they check the key length (KeySizeError).
Result<CipherPtr> AESGCM(std::span<const std::uint8_t> psk);
Result<CipherPtr> AESCCM(std::span<const std::uint8_t> psk);
Result<CipherPtr> Chacha20Poly1305(std::span<const std::uint8_t> psk);
Result<CipherPtr> XChacha20Poly1305(std::span<const std::uint8_t> psk);
Result<CipherPtr> Chacha8Poly1305(std::span<const std::uint8_t> psk);
// The same AEAD as XChacha20Poly1305 (20 rounds, 24-byte nonce).
Result<CipherPtr> XChacha8Poly1305(std::span<const std::uint8_t> psk);

}  // namespace harlix::transport::shadowsocks::shadowaead
