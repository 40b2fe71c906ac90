// The Shadowsocks 2022 methods: a Base64 pre-shared key of the method's key
// size, session subkeys derived with BLAKE3 from the key and a salt (TCP) or
// a session id (UDP), and a clock whose time every header carries.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/transport/shadowsocks/shadowaead/cipher.h"

namespace harlix::transport::shadowsocks::shadowaead_2022 {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Headers whose time differs from ours by more than this are refused.
inline constexpr std::int64_t kMaxTimeDifference = 30;  // seconds
inline constexpr size_t kMaxPadding = 900;
inline constexpr size_t kMaxPayload = 0xFFFF;
inline constexpr std::uint8_t kHeaderTypeClient = 0;
inline constexpr std::uint8_t kHeaderTypeServer = 1;

// "bad header type", "bad timestamp", "bad request salt", "bad request
// header", "packet replayed", "bad key".
const Error& ErrBadHeaderType();
const Error& ErrBadTimestamp();
const Error& ErrBadRequestSalt();
const Error& ErrBadRequest();
const Error& ErrPacketReplayed();

// One method with its key; immutable and shared by every connection and
// datagram of an adapter or server.
class Cipher {
 public:
  // `password` is the Base64 key of exactly the method's key size. Several
  // keys joined by ':' (identity headers for multi-user servers) are
  // refused as unsupported. A null clock reads the engine's clock.
  static Result<std::shared_ptr<const Cipher>> New(std::string_view method, std::string_view password, Clock now = {});
  ~Cipher();

  const std::string& Method() const { return method_; }
  // The key size, which is also the salt size.
  size_t KeySize() const { return psk_.size(); }
  // The stream or datagram AEAD of the session that `salt` (a TCP salt or
  // an 8-byte UDP session id) names.
  Result<shadowaead::AeadPtr> SessionAead(std::span<const std::uint8_t> salt) const;
  // ChaCha methods seal whole datagrams with XChaCha under the key itself;
  // the AES methods encipher a separate 16-byte header with AES.
  bool XChachaDatagrams() const { return xchacha_udp_; }
  Result<shadowaead::AeadPtr> DatagramAead() const;
  void EncryptHeader(const std::uint8_t in[16], std::uint8_t out[16]) const;
  void DecryptHeader(const std::uint8_t in[16], std::uint8_t out[16]) const;
  // Seconds since the epoch, by the cipher's clock.
  std::int64_t Unix() const;
  bool FreshTime(std::int64_t t) const;

 private:
  struct Blocks;
  Cipher() = default;

  std::string method_;
  std::vector<std::uint8_t> psk_;
  shadowaead::MakeAead make_ = nullptr;
  shadowaead::MakeAead make_udp_ = nullptr;
  bool xchacha_udp_ = false;
  std::unique_ptr<Blocks> blocks_;
  Clock now_;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// Fills `out` with random bytes.
Error RandomBytes(std::span<std::uint8_t> out);

// Big-endian helpers for the headers.
inline void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
inline std::uint16_t U16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
inline void PutU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = std::uint8_t(v);
}
inline std::uint64_t U64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace harlix::transport::shadowsocks::shadowaead_2022
