// Shadowsocks cipher selection by name: the table of AEAD and stream
// ciphers, the password-to-key derivation and the cipher objects that wrap
// stream and packet connections.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/net/packet/packet.h"
#include "Harlix/transport/shadowsocks/shadowaead/cipher.h"
#include "Harlix/transport/shadowsocks/shadowstream/cipher.h"

namespace harlix::transport::shadowsocks::core {

// What callers hold: wraps connections in the cipher's framing.
class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual net::packet::EnhancePacketConnPtr PacketConn(net::packet::EnhancePacketConnPtr pc) const = 0;
  virtual net::NetConnPtr StreamConn(net::NetConnPtr c) const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

class AeadCipher final : public Cipher {
 public:
  AeadCipher(shadowaead::CipherPtr cipher, std::vector<std::uint8_t> key)
      : cipher_(std::move(cipher)), key_(std::move(key)) {}
  net::packet::EnhancePacketConnPtr PacketConn(net::packet::EnhancePacketConnPtr pc) const override;
  net::NetConnPtr StreamConn(net::NetConnPtr c) const override;
  size_t KeySize() const { return cipher_->KeySize(); }
  size_t SaltSize() const { return cipher_->SaltSize(); }
  const std::vector<std::uint8_t>& Key() const { return key_; }
  const shadowaead::CipherPtr& Family() const { return cipher_; }

 private:
  shadowaead::CipherPtr cipher_;
  std::vector<std::uint8_t> key_;
};

class StreamCipher final : public Cipher {
 public:
  StreamCipher(shadowstream::CipherPtr cipher, std::vector<std::uint8_t> key)
      : cipher_(std::move(cipher)), key_(std::move(key)) {}
  net::packet::EnhancePacketConnPtr PacketConn(net::packet::EnhancePacketConnPtr pc) const override;
  net::NetConnPtr StreamConn(net::NetConnPtr c) const override;
  size_t IVSize() const { return cipher_->IVSize(); }
  const std::vector<std::uint8_t>& Key() const { return key_; }
  const shadowstream::CipherPtr& Family() const { return cipher_; }

 private:
  shadowstream::CipherPtr cipher_;
  std::vector<std::uint8_t> key_;
};

// No encryption: connections pass unchanged.
class DummyCipher final : public Cipher {
 public:
  net::packet::EnhancePacketConnPtr PacketConn(net::packet::EnhancePacketConnPtr pc) const override { return pc; }
  net::NetConnPtr StreamConn(net::NetConnPtr c) const override { return c; }
};

// "cipher not supported".
const Error& ErrCipherNotSupported();

// The cipher for `name` (any letter case; "dummy" for none), keyed by `key`
// or, when it is empty, by Kdf(password).
Result<CipherPtr> PickCipher(std::string_view name, std::span<const std::uint8_t> key, std::string_view password);

// OpenSSL's EVP_BytesToKey with MD5, one iteration, no salt.
std::vector<std::uint8_t> Kdf(std::string_view password, size_t key_len);

}  // namespace harlix::transport::shadowsocks::core
