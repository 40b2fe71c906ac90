// AEZ v5 (Hoang, Krovetz, Rogaway) in its general form, for the AEZ method
// and its known-answer tests: a 48-byte key, any nonce, a list of
// associated-data strings and a tag of `tau` bytes. The ciphertext is the
// enciphering of the plaintext followed by `tau` zero bytes, so a changed
// byte anywhere changes all of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Harlix/transport/shadowsocks/shadowaead/aes_round.h"

namespace harlix::transport::shadowsocks::shadowaead::aez {

inline constexpr size_t kKeySize = 48;

// The key schedule; immutable after construction, so one serves many calls.
class Key {
 public:
  explicit Key(std::span<const std::uint8_t, kKeySize> key);
  ~Key();
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // The 16-byte AEZ-hash of nonce and associated data with a `tau_bits` tag.
  void Hash(std::span<const std::uint8_t> nonce, std::span<const std::span<const std::uint8_t>> ads,
            std::uint32_t tau_bits, std::uint8_t delta[16]) const;
  // Enciphers (or deciphers, `decipher` true) `buf` in place under `delta`;
  // an empty buffer stays empty.
  void Encipher(const std::uint8_t delta[16], std::span<std::uint8_t> buf, bool decipher) const;
  // `out.size()` bytes of AEZ-prf under `delta`.
  void Prf(const std::uint8_t delta[16], std::span<std::uint8_t> out) const;

 private:
  using Blk = aes_round::Blk;
  // AES4 and AES10 of the document: four or ten full AES rounds after
  // adding the offset (`j ^ i ^ l` for AES4, `l` for AES10).
  Blk Aes4(const Blk& j, const Blk& i, const Blk& l, const Blk& x) const;
  Blk Aes10(const Blk& l, const Blk& x) const;
  void Tiny(const std::uint8_t delta[16], std::span<std::uint8_t> buf, bool decipher) const;
  void Core(const Blk& delta, std::span<std::uint8_t> buf, bool decipher) const;

  Blk key_[3];  // I, J, L: the round keys
  Blk i_[2];    // I, 2I
  Blk j_[3];    // J, 2J, 4J
  Blk l_[8];    // 0, L, 2L, ... 7L
};

// Encrypt and decrypt as the AEZ document states them; decrypt gives
// nothing when the ciphertext does not authenticate.
std::vector<std::uint8_t> Encrypt(const Key& key, std::span<const std::uint8_t> nonce,
                                  std::span<const std::span<const std::uint8_t>> ads, size_t tau,
                                  std::span<const std::uint8_t> plain);
std::optional<std::vector<std::uint8_t>> Decrypt(const Key& key, std::span<const std::uint8_t> nonce,
                                                 std::span<const std::span<const std::uint8_t>> ads, size_t tau,
                                                 std::span<const std::uint8_t> sealed);

}  // namespace harlix::transport::shadowsocks::shadowaead::aez
