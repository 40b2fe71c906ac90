// ChaCha with a chosen number of rounds in the RFC 8439 layout (32-bit block
// counter, 96-bit nonce), which the chacha8 AEADs need, over Crypto++'s
// vectorised ChaCha. Crypto++ offers 8 and 12 rounds only in the original
// layout (64-bit counter, 64-bit nonce); the first nonce word becomes the
// high half of that counter. Both layouts agree until the 32-bit counter
// wraps (256 GiB into one message, far beyond any sealed chunk).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace harlix::transport::shadowsocks::shadowaead {

// A keystream keyed once; Start positions it for one nonce. Not safe for
// concurrent use.
class ChaChaIetf {
 public:
  // `rounds`: 8, 12 or 20.
  ChaChaIetf(const std::uint8_t key[32], int rounds);
  ~ChaChaIetf();
  ChaChaIetf(const ChaChaIetf&) = delete;
  ChaChaIetf& operator=(const ChaChaIetf&) = delete;

  void SetKey(const std::uint8_t key[32]);
  // The keystream of `nonce` from block `counter` on.
  void Start(const std::uint8_t nonce[12], std::uint32_t counter);
  // XORs `data` with the next keystream bytes (continuing across calls).
  void Xor(std::span<std::byte> data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// XORs `data` with the keystream of (key, nonce) from block `counter`.
void ChaChaIetfXor(int rounds, const std::uint8_t key[32], const std::uint8_t nonce[12], std::uint32_t counter,
                   std::span<std::byte> data);

// HChaCha with `rounds` rounds: the 32-byte subkey of XChaCha for `key`
// and the first 16 bytes of its 24-byte nonce.
void HChaCha(int rounds, const std::uint8_t key[32], const std::uint8_t nonce16[16], std::uint8_t out[32]);

}  // namespace harlix::transport::shadowsocks::shadowaead
