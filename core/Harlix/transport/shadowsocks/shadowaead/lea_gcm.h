// GCM over the LEA block cipher (lea-128-gcm, lea-192-gcm, lea-256-gcm):
// OpenSSL has no LEA, Crypto++ has both the cipher and its GCM mode.
#pragma once

#include <cstdint>
#include <span>

#include "Harlix/transport/shadowsocks/shadowaead/aead.h"

namespace harlix::transport::shadowsocks::shadowaead {

// LEA-GCM with a 12-byte nonce and a 16-byte tag; keys of 16, 24 or 32
// bytes.
Result<AeadPtr> NewLEAGCM(std::span<const std::uint8_t> key);

// The same construction over AES, by which it is checked against the
// published GCM cases.
Result<AeadPtr> NewCryptoppAESGCM(std::span<const std::uint8_t> key);

}  // namespace harlix::transport::shadowsocks::shadowaead
