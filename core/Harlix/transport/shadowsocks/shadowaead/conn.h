// The AEAD chunk stream over a byte stream: a salt per direction, then
// chunks of a sealed 2-byte length and a sealed payload of at most 16,383
// bytes, each seal under the next value of a little-endian nonce counter.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/common/pool/bytes.h"
#include "Harlix/transport/shadowsocks/shadowaead/cipher.h"

namespace harlix::transport::shadowsocks::shadowaead {

inline constexpr size_t kPayloadSizeMask = 0x3FFF;

// "zero chunk": the peer sent a chunk of length 0.
const Error& ErrZeroChunk();

// "salt replayed": the peer's salt was seen before.
const Error& ErrReplayedSalt();

// Decides whether a peer's salt is fresh (and remembers it).
using SaltCheck = std::function<bool(std::span<const std::uint8_t> salt)>;

// Adds one to a little-endian counter.
void Increment(std::span<std::uint8_t> nonce);

// The two halves (reading, writing) are independent and may be used by two
// tasks at once, each by one task at a time. Closing, addresses and
// deadlines go straight to the wrapped connection.
class Conn final : public net::NetConn, public net::ConnDecorator {
 public:
  // With `salt_own_write` the salt goes out in a write of its own; else it
  // shares the first write with the first chunks (one segment less).
  Conn(net::NetConnPtr conn, CipherPtr cipher, bool salt_own_write = true);
  ~Conn() override;

  // Bytes sealed in front of the first payload, in the same chunk (a
  // protocol request that should leave with the first data).
  void SetWritePrefix(std::vector<std::byte> prefix) { prefix_ = std::move(prefix); }
  // Checked against the peer's salt once its first length authenticates.
  void SetSaltCheck(SaltCheck check) { salt_check_ = std::move(check); }
  // Sends the salt and a pending prefix now, without waiting for data.
  Task<Error> Flush();
  // Sends a chunk of length 0, which protocols built on this stream use as
  // an end-of-request marker (the peer's read fails with ErrZeroChunk()).
  Task<Error> WriteZeroChunk();

  // At most one chunk's plaintext per call; a buffer large enough for the
  // whole chunk is opened into directly, a smaller one is served from the
  // opened chunk over several calls. Fails with the AEAD's authentication
  // error, ErrZeroChunk(), errors::UnexpectedEOF() inside a chunk, or the
  // wrapped connection's error.
  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  // Seals `buf` into chunks, several per write call; an empty buffer sends
  // nothing (a zero-length chunk would end the peer's stream).
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override { return conn_->Close(); }
  Error CloseWrite() override { return conn_->CloseWrite(); }
  net::SocketAddr LocalAddr() const override { return conn_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

  const net::NetConnPtr& Inner() const { return conn_; }
  // The stream beneath, for socket options; its bytes are ciphertext, so a
  // copier never reads or writes it in place of this connection.
  const net::NetConnPtr& Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
  const CipherPtr& GetCipher() const { return cipher_; }

 private:
  Task<Error> Fill(size_t need);
  Error StartWriter(std::span<std::uint8_t> salt);
  Task<Result<size_t>> SealAndSend(std::span<const std::byte> buf);

  net::NetConnPtr conn_;
  CipherPtr cipher_;
  bool salt_own_write_;

  // Reading half.
  SaltCheck salt_check_;
  std::vector<std::uint8_t> unchecked_salt_;  // the peer's salt until the check
  AeadPtr dec_;
  std::uint8_t rnonce_[32] = {};
  common::pool::Bytes raw_;
  size_t raw_begin_ = 0, raw_end_ = 0;
  size_t pend_off_ = 0, pend_len_ = 0;
  bool have_len_ = false;
  size_t chunk_len_ = 0;

  // Writing half.
  AeadPtr enc_;
  std::uint8_t wnonce_[32] = {};
  bool salt_sent_ = false;
  std::vector<std::uint8_t> wsalt_;
  std::vector<std::byte> prefix_;
};

}  // namespace harlix::transport::shadowsocks::shadowaead
