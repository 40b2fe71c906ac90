// Salamander packet obfuscation: 8 random salt bytes, then the packet XOR
// the cycled BLAKE2b-256 digest of the password followed by the salt.
#pragma once

#include <array>
#include <span>
#include <string>

#include "Harlix/transport/hysteria/obfs.h"

namespace harlix::transport::hysteria2 {

class Salamander final : public hysteria::Obfuscator {
 public:
  static constexpr size_t kSaltLen = 8;
  explicit Salamander(std::string password) : password_(std::move(password)) {}
  size_t Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) override;
  // 0 for a packet no longer than the salt, or an output too short.
  size_t Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) override;
  size_t ObfuscateWithSalt(std::span<const std::byte, kSaltLen> salt, std::span<const std::byte> in,
                           std::span<std::byte> out) const;

 private:
  std::array<std::byte, 32> Key(std::span<const std::byte> salt) const;
  const std::string password_;
};

}  // namespace harlix::transport::hysteria2
