// The Shadowsocks stream-cipher family: a random IV per direction and per
// datagram, then the data XORed with the keystream of (key, IV).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Harlix/common/errors/error.h"

namespace harlix::transport::shadowsocks::shadowstream {

// A keystream positioned after the bytes it has already covered.
class Stream {
 public:
  virtual ~Stream() = default;
  // dst = src XOR keystream; dst may be src.
  virtual void XORKeyStream(std::byte* dst, std::span<const std::byte> src) = 0;
};
using StreamPtr = std::unique_ptr<Stream>;

// The family contract; immutable and shared.
class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual Result<StreamPtr> Decrypter(std::span<const std::uint8_t> iv) const = 0;
  virtual Result<StreamPtr> Encrypter(std::span<const std::uint8_t> iv) const = 0;
  virtual size_t IVSize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// "key size error: need <n> bytes".
Error KeySizeError(size_t need);

Result<CipherPtr> RC4MD5(std::span<const std::uint8_t> key);
Result<CipherPtr> AESCTR(std::span<const std::uint8_t> key);
Result<CipherPtr> AESCFB(std::span<const std::uint8_t> key);
// 64-bit nonce and counter.
Result<CipherPtr> ChaCha20(std::span<const std::uint8_t> key);
// RFC 8439 layout: 32-bit counter, 96-bit nonce.
Result<CipherPtr> Chacha20IETF(std::span<const std::uint8_t> key);
Result<CipherPtr> Xchacha20(std::span<const std::uint8_t> key);

}  // namespace harlix::transport::shadowsocks::shadowstream
