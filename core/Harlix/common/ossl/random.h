// Random bytes from libcrypto's generator for the many short draws of
// connection set-up (salts, nonces): drawn in blocks, each thread from its
// own block, since one draw from the generator costs about as much as a
// kilobyte of output.
#pragma once

#include <cstdint>
#include <span>

namespace harlix::common::ossl {

// Fills `out` with random bytes; false when the generator fails. Bytes are
// handed out once and wiped from the block as they go; a forked child
// starts from a fresh block.
bool RandomBytes(std::span<std::uint8_t> out);

}  // namespace harlix::common::ossl
