// The packet ciphers of a kcptun link: the key derivation from the pass
// phrase and the table of ciphers both ends pick by name. Block ciphers run
// in CFB mode over the whole packet from a fixed initial vector; the packet's
// random nonce in front makes every packet's stream differ.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Harlix/common/errors/error.h"

namespace harlix::transport::kcptun {

// Enciphers and deciphers packets in place. One instance serves one task at
// a time (it keeps cipher state between calls); Clone gives another.
class BlockCrypt {
 public:
  virtual ~BlockCrypt() = default;
  virtual void Encrypt(std::span<std::byte> packet) = 0;
  virtual void Decrypt(std::span<std::byte> packet) = 0;
  virtual std::unique_ptr<BlockCrypt> Clone() const = 0;
};

// The cipher chosen by a link's settings: `crypt` as given and the cipher, none for "null" (packets carry
// no cipher header at all). "none" keeps the header without enciphering.
struct PacketCipher {
  std::string crypt;
  std::shared_ptr<const BlockCrypt> block;  // prototype; Clone per user
};

// The 32 bytes PBKDF2-HMAC-SHA1 derives from the pass phrase (4096
// iterations, the link's fixed salt).
std::vector<std::byte> DeriveKey(const std::string& key);

// The cipher for `crypt` (one of KnownCrypt's names) and the pass phrase.
PacketCipher NewBlock(const std::string& key, const std::string& crypt);

// Whether `crypt` names a packet cipher both ends know: "aes", "aes-128",
// "aes-192", "sm4", "salsa20", "blowfish", "twofish", "cast5", "3des",
// "tea", "xtea", "xor", "none" or "null".
bool KnownCrypt(const std::string& crypt);

// The nonce and checksum in front of every enciphered packet.
inline constexpr size_t kNonceSize = 16;
inline constexpr size_t kCryptHeaderSize = kNonceSize + 4;

}  // namespace harlix::transport::kcptun
