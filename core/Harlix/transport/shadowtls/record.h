// TLS records as ShadowTLS reads and writes them, and the running HMAC-SHA1
// its versions 2 and 3 sign frames with.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "Harlix/common/net/conn.h"

namespace harlix::transport::shadowtls {

inline constexpr std::uint8_t kChangeCipherSpec = 20;
inline constexpr std::uint8_t kAlert = 21;
inline constexpr std::uint8_t kHandshake = 22;
inline constexpr std::uint8_t kApplicationData = 23;
inline constexpr std::size_t kHeaderSize = 5;
// The largest payload accepted: a TLS record's ciphertext limit, which the
// 4-byte frame signature of version 3 fits under.
inline constexpr std::size_t kMaxPayload = 16384 + 2048;
// The largest payload written in one data frame.
inline constexpr std::size_t kMaxWrite = 16384;

using Bytes = std::vector<std::uint8_t>;

// One record: its whole bytes (header and payload).
struct Record {
  Bytes raw;
  std::uint8_t Type() const { return raw[0]; }
  std::span<const std::uint8_t> Payload() const { return std::span(raw).subspan(kHeaderSize); }
};

// "shadow-tls: bad record": a header that is not TLS's or a payload beyond
// the limit.
const Error& ErrBadRecord();

// The header of a record of `type` carrying `len` bytes (version 3.3).
std::array<std::uint8_t, kHeaderSize> Header(std::uint8_t type, std::size_t len);

// Reads whole records from a connection; the bytes read past the last
// record returned stay here for whoever reads the connection next.
class RecordReader {
 public:
  explicit RecordReader(net::NetConnPtr c) : c_(std::move(c)) {}
  Task<Result<Record>> Next();
  // The bytes read but not returned as records.
  std::vector<std::byte> TakeRest();
  const net::NetConnPtr& Conn() const { return c_; }

 private:
  net::NetConnPtr c_;
  Bytes buf_;
};

// HMAC-SHA1 over everything given to Update; Digest does not end it.
class RunningHmac {
 public:
  RunningHmac(std::string_view key, std::span<const std::uint8_t> first = {});
  RunningHmac(const RunningHmac& other);
  RunningHmac& operator=(const RunningHmac&) = delete;
  ~RunningHmac();
  void Update(std::span<const std::uint8_t> data);
  std::array<std::uint8_t, 20> Digest() const;

 private:
  EVP_MAC_CTX* ctx_;
};

// The first `n` bytes of the digest of `hmac` after also taking `data`
// (hmac itself unchanged), compared with `tag` in constant time.
bool Verify(const RunningHmac& hmac, std::span<const std::uint8_t> data, std::span<const std::uint8_t> tag);

// Version 3's masking of the handshake server's encrypted records: the
// bytes XOR SHA-256(password || server random), repeated.
void Mask(std::string_view password, std::span<const std::uint8_t> server_random, std::span<std::uint8_t> data);

// Version 3's session id check value: the first four bytes of
// HMAC-SHA1(password, hello) where `hello` is the ClientHello handshake
// message with the session id's last four bytes zeroed.
std::array<std::uint8_t, 4> SessionIdTag(std::string_view password, std::span<const std::uint8_t> hello);

// Where the session id of a ClientHello handshake message starts (after
// the message header, version and random, and the id's length byte).
inline constexpr std::size_t kSessionIdAt = 4 + 2 + 32 + 1;

}  // namespace harlix::transport::shadowtls
