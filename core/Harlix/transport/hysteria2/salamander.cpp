/*
 * Hides packets by XOR with a key hashed from the password and the packet's own salt. Both
 * directions derive the key through Key, and nothing but the password is kept between calls, so
 * packets can be lost or reordered freely. A return of 0 means that nothing was written.
 */
#include "Harlix/transport/hysteria2/salamander.h"

#include <sodium.h>

#include <cstring>

namespace harlix::transport::hysteria2 {

std::array<std::byte, 32> Salamander::Key(std::span<const std::byte> salt) const {
  std::array<std::byte, 32> key{};
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, key.size());
  // Password before salt: the peer must hash in the same order to get the same key.
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(password_.data()), password_.size());
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
  crypto_generichash_final(&st, reinterpret_cast<unsigned char*>(key.data()), key.size());
  return key;
}

size_t Salamander::ObfuscateWithSalt(std::span<const std::byte, kSaltLen> salt, std::span<const std::byte> in,
                                     std::span<std::byte> out) const {
  if (out.size() < in.size() + kSaltLen) return 0;
  // The salt overwrites the start of `out` before `in` is read, so the two must not overlap.
  std::memcpy(out.data(), salt.data(), kSaltLen);
  const auto key = Key(salt);
  for (size_t i = 0; i < in.size(); ++i) out[kSaltLen + i] = in[i] ^ key[i % key.size()];
  return in.size() + kSaltLen;
}

size_t Salamander::Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) {
  std::array<std::byte, kSaltLen> salt{};
  hysteria::RandomBytes(salt);
  return ObfuscateWithSalt(salt, in, out);
}

size_t Salamander::Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) {
  // The first test also keeps the subtraction from wrapping below zero.
  if (in.size() <= kSaltLen || out.size() < in.size() - kSaltLen) return 0;
  const auto key = Key(in.first(kSaltLen));
  for (size_t i = 0; i + kSaltLen < in.size(); ++i) out[i] = in[kSaltLen + i] ^ key[i % key.size()];
  return in.size() - kSaltLen;
}

}  // namespace harlix::transport::hysteria2
