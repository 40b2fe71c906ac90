// The Shadowsocks 2022 stream: per direction a salt and a session AEAD; the
// client's first write carries a sealed fixed header (type, time, length)
// and a sealed variable header (destination, padding, first payload); the
// server's first write a sealed header that names the client's salt; then
// chunks of a sealed 2-byte length and a sealed payload of up to 65,535
// bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "Harlix/common/net/carried.h"
#include "Harlix/common/net/conn.h"
#include "Harlix/common/pool/bytes.h"
#include "Harlix/transport/shadowsocks/shadowaead/conn.h"
#include "Harlix/transport/shadowsocks/shadowaead_2022/cipher.h"

namespace harlix::transport::shadowsocks::shadowaead_2022 {

// The reading and writing halves may be used by two tasks at once, each by
// one task at a time.
class Conn final : public net::NetConn, public net::Carried {
 public:
  // Client: `destination` (SOCKS address bytes) leaves with the first write.
  static std::shared_ptr<Conn> Client(net::NetConnPtr c, CipherPtr cipher, std::vector<std::byte> destination);
  // Server: what is read starts with the request's address, then its data.
  // `salt_check` (may be empty) refuses replayed salts.
  static std::shared_ptr<Conn> Server(net::NetConnPtr c, CipherPtr cipher, shadowaead::SaltCheck salt_check);
  ~Conn() override;

  // Client: sends the request now, padded, without waiting for data.
  Task<Error> Flush();

  // Fails with the AEAD's authentication error, the header errors of
  // cipher.h, shadowaead::ErrZeroChunk(), shadowaead::ErrReplayedSalt(),
  // errors::UnexpectedEOF() inside a chunk, or the wrapped connection's.
  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  // An empty buffer sends nothing.
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override { return conn_->Close(); }
  Error CloseWrite() override { return conn_->CloseWrite(); }
  net::SocketAddr LocalAddr() const override { return conn_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  const net::NetConnPtr& Carrier() const override { return conn_; }

 private:
  Conn(net::NetConnPtr c, CipherPtr cipher, bool server)
      : conn_(std::move(c)), cipher_(std::move(cipher)), server_(server) {}
  Task<Error> Fill(size_t need);
  Task<Error> ReadHeader();
  Task<Result<size_t>> SealAndSend(std::span<const std::byte> buf);
  // Seals one chunk (length, then payload) at `out`; its size on the wire.
  size_t SealChunk(std::byte* out, std::span<const std::byte> payload);

  net::NetConnPtr conn_;
  CipherPtr cipher_;
  const bool server_;

  // Reading half.
  shadowaead::SaltCheck salt_check_;
  shadowaead::AeadPtr dec_;
  std::uint8_t rnonce_[12] = {};
  common::pool::Bytes raw_;
  size_t raw_begin_ = 0, raw_end_ = 0;
  size_t pend_off_ = 0, pend_len_ = 0;
  bool have_len_ = false;
  size_t chunk_len_ = 0;
  // The client's salt: the server reads it, the client sends it; the
  // server's response names it.
  std::vector<std::uint8_t> request_salt_;

  // Writing half.
  shadowaead::AeadPtr enc_;
  std::uint8_t wnonce_[12] = {};
  bool header_sent_ = false;
  std::vector<std::byte> destination_;
};

}  // namespace harlix::transport::shadowsocks::shadowaead_2022
