// The AEADs of the rarer Shadowsocks methods that none of the crypto
// libraries at hand offers whole: AES-GCM-SIV (RFC 8452, over OpenSSL's
// AES), AEGIS-128L, AEGIS-256, AEZ, Deoxys-II, Ascon-128 and Ascon-128a (own
// code on a bare AES round or their own permutation), and
// Rabbit (Crypto++) with a Poly1305 tag (libsodium).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "Harlix/transport/shadowsocks/shadowaead/aead.h"

namespace harlix::transport::shadowsocks::shadowaead {

// An AEAD that also takes associated data; the Shadowsocks framing seals
// without any, the published vectors of these algorithms mostly have some.
class AeadWithAd : public Aead {
 public:
  // Seals `plain` into `out` (plain.size() + tag bytes; may be plain.data()).
  virtual void SealAd(const std::uint8_t* nonce, std::span<const std::uint8_t> ad, std::span<const std::byte> plain,
                      std::byte* out) = 0;
  // Opens `sealed` into `out` (may be sealed.data()); false, and `out`
  // cleared, when the tag does not verify.
  virtual bool OpenAd(const std::uint8_t* nonce, std::span<const std::uint8_t> ad, std::span<const std::byte> sealed,
                      std::byte* out) = 0;

  void Seal(const std::uint8_t* nonce, std::span<const std::byte> plain, std::byte* out) final {
    SealAd(nonce, {}, plain, out);
  }
  bool Open(const std::uint8_t* nonce, std::span<const std::byte> sealed, std::byte* out) final {
    return OpenAd(nonce, {}, sealed, out);
  }
};
using AeadWithAdPtr = std::unique_ptr<AeadWithAd>;

// AES-GCM-SIV with a 16- or 32-byte key and a 12-byte nonce.
Result<AeadWithAdPtr> NewAESGCMSIV(std::span<const std::uint8_t> key);
// AEGIS-128L: 16-byte key and nonce. AEGIS-256: 32-byte key and nonce.
// Both with the 16-byte tag.
Result<AeadWithAdPtr> NewAEGIS128L(std::span<const std::uint8_t> key);
Result<AeadWithAdPtr> NewAEGIS256(std::span<const std::uint8_t> key);
// Ascon-128 and Ascon-128a (version 1.2): 16-byte key and nonce.
Result<AeadWithAdPtr> NewAscon128(std::span<const std::uint8_t> key);
Result<AeadWithAdPtr> NewAscon128a(std::span<const std::uint8_t> key);
// AEZ v5 with a 48-byte key, a 12-byte nonce and a 16-byte tag; empty
// associated data is no associated-data string at all.
Result<AeadWithAdPtr> NewAEZ384(std::span<const std::uint8_t> key);
// Deoxys-II-256-128: 32-byte key, 15-byte nonce, 16-byte tag.
Result<AeadWithAdPtr> NewDeoxysII256(std::span<const std::uint8_t> key);
// Rabbit (RFC 4503) keyed with the 16-byte key and the 8-byte nonce as its
// IV; the first 32 keystream bytes are the one-time Poly1305 key, the
// payload is enciphered with the keystream from byte 32 on, and the tag
// covers the associated data and the ciphertext, each padded to 16 bytes,
// then both lengths, as in RFC 8439.
Result<AeadWithAdPtr> NewRabbitPoly1305(std::span<const std::uint8_t> key);

}  // namespace harlix::transport::shadowsocks::shadowaead
