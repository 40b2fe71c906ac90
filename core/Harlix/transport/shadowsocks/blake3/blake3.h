// The BLAKE3 hash in its three modes (hash, keyed hash, key derivation) with
// output of any length. Shadowsocks 2022 derives its session and identity
// subkeys through it; no Debian library offers it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace harlix::transport::shadowsocks::blake3 {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kOutSize = 32;

// An incremental hasher; Finalize does not change it, so more input may
// follow and a longer output always starts with the shorter one.
class Hasher {
 public:
  // Plain hashing.
  Hasher();
  // Keyed hashing (a MAC) under a 32-byte key.
  static Hasher Keyed(std::span<const std::uint8_t, kKeySize> key);
  // Key derivation: the hasher for the key material under `context`.
  static Hasher DeriveKey(std::string_view context);

  void Update(std::span<const std::uint8_t> input);
  // Fills `out` (any length) with the output stream.
  void Finalize(std::span<std::uint8_t> out) const;

 private:
  Hasher(const std::uint32_t key[8], std::uint32_t flags);
  void PushChunk(const std::uint32_t cv[8], std::uint64_t total_chunks);

  std::uint32_t key_[8];
  std::uint32_t flags_;
  // The chunk being filled.
  std::uint32_t cv_[8];
  std::uint64_t chunk_counter_ = 0;
  std::uint8_t block_[64] = {};
  size_t block_len_ = 0;
  size_t blocks_done_ = 0;
  // Chaining values of completed subtrees, one per set bit of the chunk
  // count (at most 54 for inputs below 2^64 bytes).
  std::uint32_t stack_[54][8];
  size_t stack_len_ = 0;
};

std::array<std::uint8_t, kOutSize> Hash(std::span<const std::uint8_t> input);
std::array<std::uint8_t, kOutSize> KeyedHash(std::span<const std::uint8_t, kKeySize> key,
                                             std::span<const std::uint8_t> input);
// Derives `out.size()` bytes from `material` under `context`.
void DeriveKey(std::string_view context, std::span<const std::uint8_t> material, std::span<std::uint8_t> out);

}  // namespace harlix::transport::shadowsocks::blake3
