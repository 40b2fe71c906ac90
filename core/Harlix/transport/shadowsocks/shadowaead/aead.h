// The AEAD primitives the Shadowsocks AEAD family builds on: one object per
// key and direction, reused for every chunk, so sealing allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "Harlix/common/errors/error.h"

namespace harlix::transport::shadowsocks::shadowaead {

inline constexpr size_t kTagSize = 16;

// An AEAD bound to one key. Not safe for concurrent use; each connection
// direction or datagram takes its own.
class Aead {
 public:
  virtual ~Aead() = default;
  virtual size_t NonceSize() const = 0;
  size_t Overhead() const { return kTagSize; }
  // Seals `plain` into `out` (plain.size() + tag bytes); `out` may be
  // plain.data() itself.
  virtual void Seal(const std::uint8_t* nonce, std::span<const std::byte> plain, std::byte* out) = 0;
  // Opens `sealed` into `out` (sealed.size() - tag bytes; may be
  // sealed.data()); false when the tag does not verify.
  virtual bool Open(const std::uint8_t* nonce, std::span<const std::byte> sealed, std::byte* out) = 0;
};
using AeadPtr = std::unique_ptr<Aead>;

// "message authentication failed": a sealed length, payload or datagram was
// altered or sealed under another key.
const Error& ErrAuthentication();

// "key size error: need <n> bytes".
Error KeySizeError(size_t need);

// The constructors, each from its raw key; they check the key length.
Result<AeadPtr> NewAESGCM(std::span<const std::uint8_t> key);
Result<AeadPtr> NewAESCCM(std::span<const std::uint8_t> key);
Result<AeadPtr> NewChacha20Poly1305(std::span<const std::uint8_t> key);
Result<AeadPtr> NewXChacha20Poly1305(std::span<const std::uint8_t> key);
// The RFC 8439 construction with 8 ChaCha rounds.
Result<AeadPtr> NewChacha8Poly1305(std::span<const std::uint8_t> key);
// The RFC 8439 construction over ChaCha with `rounds` rounds (20 gives the
// standard AEAD).
Result<AeadPtr> NewChachaPoly1305WithRounds(std::span<const std::uint8_t> key, int rounds);
// XChaCha-Poly1305 (24-byte nonce) over ChaCha with `rounds` rounds.
Result<AeadPtr> NewXChachaPoly1305WithRounds(std::span<const std::uint8_t> key, int rounds);

}  // namespace harlix::transport::shadowsocks::shadowaead
