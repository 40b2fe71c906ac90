// The ChaCha block function with a chosen number of rounds. Debian's crypto
// libraries offer 8-round ChaCha only in the 64-bit-nonce layout, while the
// chacha8 AEADs need the RFC 8439 layout (32-bit counter, 96-bit nonce).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace harlix::transport::shadowsocks::shadowaead {

// One 64-byte keystream block of ChaCha with `rounds` rounds (8, 12 or 20)
// for the 16-word input state (constants, key, counter and nonce words).
void ChaChaBlock(const std::uint32_t state[16], int rounds, std::uint8_t out[64]);

// XORs `data` with the RFC 8439 keystream of (key, nonce) starting at block
// `counter`.
void ChaChaIetfXor(int rounds, const std::uint8_t key[32], const std::uint8_t nonce[12], std::uint32_t counter,
                   std::span<std::byte> data);

}  // namespace harlix::transport::shadowsocks::shadowaead
